/*
 * Supplies the chunk vectors for similarity ranking, either from a cache file that matches or by
 * embedding every chunk. ensure_chunk_vectors lets one caller at a time do this work through
 * VectorsWork, which uses a flag in RagState guarded by vectors_work_mu and a condition variable
 * for waiters. The holder hashes the chunk texts and reads the loaded model's width, and
 * decode_vector_cache accepts the file only if its header matches those values. Otherwise the
 * holder computes the vectors and writes them through encode_vector_cache. Either way the result
 * is stored in chunk_vectors once.
 */
#include "rag/vector_cache.h"

#include <cstring>

#include "base/files.h"
#include "rag/embedding.h"

namespace vestrion {
namespace {

constexpr char kMagic[4] = {'J', 'A', 'E', 'C'};
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// Folded after each chunk text so that boundaries count: texts "ab","c" and "a","bc" hash
// differently. The byte 0xff never occurs in valid UTF-8.
constexpr unsigned char kTextSeparator = 0xff;

void fold(uint64_t& hash, unsigned char byte) {
  hash ^= byte;
  hash *= kFnvPrime;
}

template <class T>
void put_le(std::string& out, T value) {
  // Least significant byte first, whatever the host's byte order; for example, uint32_t 1 becomes
  // 01 00 00 00.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

template <class T>
T get_le(std::string_view in, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Each byte passes through unsigned char first, so bytes of 0x80 and above do not sign-extend
    // into the higher bits.
    value |= static_cast<T>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
  }
  return value;
}

// The embedding width of the loaded model, or nothing when the cache cannot be checked against it.
std::optional<uint32_t> loaded_model_width(RagState& state) {
  PoisonGuard slot(state.embed_model_slot);
  // Without a loaded model there is no width to compare the file against, so ensure_chunk_vectors
  // does not read the cache.
  if (slot.poisoned() || *slot == nullptr) return std::nullopt;
  const int32_t width = llama_model_n_embd_out(slot->get());
  if (width <= 0) return std::nullopt;
  return static_cast<uint32_t>(width);
}

std::optional<ChunkVectors> read_cache(const VectorCacheLocation& location, const VectorCacheHeader& expected) {
  const auto file = read_whole_file(*location.path);
  if (!file) return std::nullopt;
  return decode_vector_cache(*file, expected);
}

std::optional<ChunkVectors> compute_vectors(RagState& state, const KnowledgeBase& knowledge,
                                           const StopCheck& stopped) {
  ChunkVectors vectors;
  vectors.reserve(knowledge.chunks.size());
  for (const KnowledgeChunk& chunk : knowledge.chunks) {
    // The stop is checked between chunks only; a partial list is dropped and nothing is stored.
    if (is_stopped(stopped)) return std::nullopt;
    auto vector = embed_text(state, chunk.chunk_text, /*is_query=*/false);
    if (!vector) return std::nullopt;
    vectors.push_back(std::move(*vector));
  }
  return vectors;
}

bool vectors_stored(RagState& state) { return PoisonGuard(state.chunk_vectors)->has_value(); }

// The right to read or compute the vectors, held by one caller at a time; released on leaving.
class VectorsWork {
 public:
  explicit VectorsWork(RagState& state) : state_(state) {}
  VectorsWork(const VectorsWork&) = delete;
  VectorsWork& operator=(const VectorsWork&) = delete;
  // Only the caller that took the right clears the flag. A waiter that returned true without
  // taking it releases nothing.
  ~VectorsWork() {
    if (!held_) return;
    {
      MutexLock lock(state_.vectors_work_mu);
      state_.vectors_in_work = false;
    }
    // Every waiter wakes and loops back in ensure_chunk_vectors to see whether the vectors are now
    // stored.
    state_.vectors_work_done.notify_all();
  }

  // Takes the right, or waits until its holder lets go (true), or until the stop (false).
  bool take_or_wait(const StopCheck& stopped) {
    MutexLock lock(state_.vectors_work_mu);
    if (!state_.vectors_in_work) {
      state_.vectors_in_work = true;
      held_ = true;
      return true;
    }
    // A waiter that sees the right released returns true without taking it, so
    // ensure_chunk_vectors calls again to take it or to find stored vectors.
    while (state_.vectors_in_work) {
      if (is_stopped(stopped)) return false;
      // With a stop check, the wait runs in kStopPollInterval slices so the stop is noticed;
      // without one, only a notification wakes it.
      if (stopped) {
        state_.vectors_work_done.wait_for(lock, kStopPollInterval);
      } else {
        state_.vectors_work_done.wait(lock);
      }
    }
    return true;
  }
  bool held() const { return held_; }

 private:
  RagState& state_;
  bool held_ = false;
};

}  // namespace

uint64_t chunk_text_hash(const KnowledgeBase& knowledge) {
  uint64_t hash = kFnvOffsetBasis;
  for (const KnowledgeChunk& chunk : knowledge.chunks) {
    // Any edit, reordering, addition or removal of chunks changes the hash, so an older cache file
    // stops matching.
    for (const char c : chunk.chunk_text) fold(hash, static_cast<unsigned char>(c));
    fold(hash, kTextSeparator);
  }
  return hash;
}

std::string encode_vector_cache(const ChunkVectors& vectors, uint64_t text_hash, uint64_t model_size) {
  const uint32_t dimension = vectors.empty() ? 0 : static_cast<uint32_t>(vectors.front().size());
  std::string out;
  // The header plus four bytes per float; for example, 100 chunks of width 384 take 32 + 153600
  // bytes.
  out.reserve(kVectorCacheHeaderSize + 4 * vectors.size() * dimension);
  out.append(kMagic, sizeof kMagic);
  put_le<uint32_t>(out, kVectorCacheVersion);
  put_le<uint32_t>(out, dimension);
  put_le<uint32_t>(out, static_cast<uint32_t>(vectors.size()));
  put_le<uint64_t>(out, text_hash);
  put_le<uint64_t>(out, model_size);
  for (const auto& vector : vectors) {
    for (const float x : vector) {
      uint32_t bits;
      // memcpy keeps each float's exact bit pattern, so decoding gives back identical values.
      std::memcpy(&bits, &x, sizeof bits);
      put_le<uint32_t>(out, bits);
    }
  }
  return out;
}

std::optional<ChunkVectors> decode_vector_cache(std::string_view file, const VectorCacheHeader& expected) {
  // This check comes first so that the fixed-offset header reads below stay inside the file.
  if (file.size() < kVectorCacheHeaderSize) return std::nullopt;
  if (file.substr(0, 4) != std::string_view(kMagic, sizeof kMagic)) return std::nullopt;
  if (get_le<uint32_t>(file, 4) != kVectorCacheVersion) return std::nullopt;
  const uint32_t dimension = get_le<uint32_t>(file, 8);
  const uint32_t chunk_count = get_le<uint32_t>(file, 12);
  if (dimension != expected.dimension || chunk_count != expected.chunk_count) return std::nullopt;
  if (get_le<uint64_t>(file, 16) != expected.text_hash) return std::nullopt;
  if (get_le<uint64_t>(file, 24) != expected.model_size) return std::nullopt;
  // Both factors equal the present chunk count and model width here, so the product cannot wrap.
  const uint64_t floats = uint64_t{chunk_count} * dimension;
  // The length must match exactly, so a truncated file or one with trailing bytes is rejected.
  // Example: 100 chunks of width 384 need 32 + 4 × 38400 = 153632 bytes.
  if (file.size() != kVectorCacheHeaderSize + 4 * floats) return std::nullopt;

  ChunkVectors vectors(chunk_count, std::vector<float>(dimension));
  std::size_t offset = kVectorCacheHeaderSize;
  for (auto& vector : vectors) {
    for (float& x : vector) {
      const uint32_t bits = get_le<uint32_t>(file, offset);
      std::memcpy(&x, &bits, sizeof x);
      offset += 4;
    }
  }
  return vectors;
}

ChunkVectorsSource ensure_chunk_vectors(RagState& state, const StopCheck& stopped) {
  VectorsWork work(state);
  for (;;) {
    // Checked again after every wait, because the previous holder may have stored the vectors
    // meanwhile.
    if (vectors_stored(state)) return ChunkVectorsSource::AlreadyStored;
    if (work.held()) break;
    // Whoever held the work may have stored the vectors or failed: looked at again.
    if (!work.take_or_wait(stopped)) return ChunkVectorsSource::Stopped;
  }
  const KnowledgeBase& knowledge = state.knowledge_base();
  const uint64_t text_hash = chunk_text_hash(knowledge);
  // A copy, so no lock is held while the file is read or written.
  const VectorCacheLocation location = *PoisonGuard(state.vector_cache_location);

  std::optional<ChunkVectors> vectors;
  ChunkVectorsSource source = ChunkVectorsSource::FromCache;
  if (location.path) {
    if (const auto width = loaded_model_width(state)) {
      VectorCacheHeader expected;
      expected.dimension = *width;
      expected.chunk_count = static_cast<uint32_t>(knowledge.chunks.size());
      expected.text_hash = text_hash;
      expected.model_size = location.model_size;
      vectors = read_cache(location, expected);
    }
  }
  if (!vectors) {
    source = ChunkVectorsSource::Computed;
    vectors = compute_vectors(state, knowledge, stopped);
    // Reports Stopped when the stop is set by then, and Failed otherwise.
    if (!vectors) return is_stopped(stopped) ? ChunkVectorsSource::Stopped : ChunkVectorsSource::Failed;
    // Failures are ignored: the vectors serve this run from memory, and the next start computes
    // them again. A temporary file left by a failed rename is overwritten by the next write.
    if (location.path) (void)write_file_atomically(*location.path, encode_vector_cache(*vectors, text_hash, location.model_size));
  }

  PoisonGuard stored(state.chunk_vectors);
  // Stores only into an empty slot, so vectors that are already stored are never replaced.
  if (!stored->has_value()) *stored = std::move(*vectors);
  return source;
}

}  // namespace vestrion
