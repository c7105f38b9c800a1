// The chunk vectors and their cache file: the layout byte for byte, which files are accepted, and
// ensure_chunk_vectors with the generated tiny embedding model on small knowledge bases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "rag/embedding.h"
#include "rag/vector_cache.h"
#include "rag_test_support.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// FNV-1a 64-bit prime, used to work out an expected hash by hand; 0xcbf29ce484222325 below is the
// offset basis, the hash of no input.
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Little-endian bytes, low byte first, so le32(1) is 01 00 00 00.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// Low 32 bits first, then the high 32.
std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }
// The float's IEEE bit pattern as le32, so f32(1.0f) equals le32(0x3f800000).
std::string f32(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  return le32(bits);
}

// file with bytes written over it from offset on.
std::string overwritten(std::string file, std::size_t offset, const std::string& bytes) {
  // Replacing as many bytes as are inserted keeps the file's length.
  return file.replace(offset, bytes.size(), bytes);
}

struct FileCase {
  const char* name;
  std::string file;
};

// Each text becomes a chunk with its second field left empty.
KnowledgeBase chunks_of(std::vector<std::string> texts) {
  KnowledgeBase base;
  for (auto& text : texts) base.chunks.push_back(KnowledgeChunk{std::move(text), {}});
  return base;
}

TEST(VectorCache, TextHashIsFnv1aWithASeparatorAfterEveryChunk) {
  // No chunks give the bare offset basis.
  EXPECT_EQ(chunk_text_hash(chunks_of({})), 0xcbf29ce484222325ull);
  // FNV-1a 64 of "a" is 0xaf63dc4c8601ec8c; the chunk then adds its 0xff separator.
  EXPECT_EQ(chunk_text_hash(chunks_of({"a"})), (0xaf63dc4c8601ec8cull ^ 0xff) * kFnvPrime);
  // The separator keeps chunk boundaries in the hash, so "ab","c" and "a","bc" differ, and a
  // trailing empty chunk still changes it.
  EXPECT_NE(chunk_text_hash(chunks_of({"ab", "c"})), chunk_text_hash(chunks_of({"a", "bc"})));
  EXPECT_NE(chunk_text_hash(chunks_of({"a", ""})), chunk_text_hash(chunks_of({"a"})));
}

// Layout: "JAEC", version 1, dimension, chunk count, text hash, model size, a 32-byte header in
// all, then floats row by row. Two rows of 3 make 32 + 24 = 56 bytes.
TEST(VectorCache, LaysOutTheFileByteForByte) {
  const ChunkVectors vectors = {{1.0f, 0.0f, -0.5f}, {0.25f, 2.0f, 0.0f}};
  const std::string expected = std::string("JAEC") + le32(1) + le32(3) + le32(2) + le64(0x0123456789abcdefull) +
                               le64(4805312) + f32(1.0f) + f32(0.0f) + f32(-0.5f) + f32(0.25f) + f32(2.0f) +
                               f32(0.0f);
  EXPECT_EQ(encode_vector_cache(vectors, 0x0123456789abcdefull, 4805312), expected);
  EXPECT_EQ(encode_vector_cache({}, 7, 9), std::string("JAEC") + le32(1) + le32(0) + le32(0) + le64(7) + le64(9));
}

// Decoding succeeds only if every header field matches expected and the length is exactly 32 +
// 4·3·2 = 56. The field offsets are magic 0, version 4, dimension 8, count 12, hash 16, model size
// 24, and the magic is case-sensitive.
TEST(VectorCache, AcceptsOnlyAFileThatMatchesInEveryFieldAndLength) {
  const ChunkVectors vectors = {{0.6f, 0.8f}, {1.0f, 0.0f}, {0.0f, -1.0f}};
  VectorCacheHeader expected;
  expected.dimension = 2;
  expected.chunk_count = 3;
  expected.text_hash = 0xfeedface12345678ull;
  expected.model_size = 123456789;
  const std::string good = encode_vector_cache(vectors, expected.text_hash, expected.model_size);
  ASSERT_EQ(decode_vector_cache(good, expected), vectors);

  const auto with = [&](std::size_t offset, const std::string& bytes) { return overwritten(good, offset, bytes); };
  const std::vector<FileCase> rejected = {
      {"magic", with(0, "JAED")},
      {"magic_case", with(0, "jaec")},
      {"version_2", with(4, le32(2))},
      {"version_0", with(4, le32(0))},
      {"dimension", with(8, le32(3))},
      {"chunk_count", with(12, le32(2))},
      {"text_hash", with(16, le64(expected.text_hash ^ 1))},
      {"model_size", with(24, le64(expected.model_size + 1))},
      {"one_byte_short", good.substr(0, good.size() - 1)},
      {"one_byte_long", good + '\0'},
      {"header_only", good.substr(0, 32)},
      {"shorter_than_a_header", good.substr(0, 31)},
      {"empty", ""},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_vector_cache(c.file, expected));
  }
}

// A cache location under a temporary folder and a RagState over a small knowledge base.
class ChunkVectorsTest : public testing::RagModelTest {
 protected:
  // Builds a RagState over knowledge with the embedding model loaded. Unless with_path is false it
  // also sets the cache location, keyed by the model file's size.
  std::unique_ptr<RagState> fresh_state(std::shared_ptr<const KnowledgeBase> knowledge, bool with_path = true,
                                        const fs::path& model = testing::kEmbedModel) {
    auto state = std::make_unique<RagState>(std::move(knowledge));
    testing::load_embed_model(*state, model);
    if (with_path) *PoisonGuard(state->vector_cache_location) = VectorCacheLocation{cache, fs::file_size(model)};
    return state;
  }
  // chunk_vectors holds an optional; it has a value once a set is stored.
  bool stored(RagState& state) { return PoisonGuard(state.chunk_vectors)->has_value(); }
  ChunkVectors vectors_of(RagState& state) { return **PoisonGuard(state.chunk_vectors); }

  TempDir tmp;
  fs::path cache = tmp.path / "models" / "embed-vectors.cache";
  // The temporary file sits beside the cache, and every test checks it is gone afterwards.
  fs::path temporary = tmp.path / "models" / "embed-vectors.cache.tmp";
  // Two chunks keep the many recomputations of these tests short.
  std::shared_ptr<const KnowledgeBase> knowledge =
      testing::knowledge_of({"## Вклад\nСтавка по вкладу и страхование вкладов.", "## Кредит\nПлатёж по кредиту."});
};

TEST_F(ChunkVectorsTest, ComputedOnceWrittenAndAcceptedAtTheNextStart) {
  auto first = fresh_state(knowledge);
  EXPECT_EQ(ensure_chunk_vectors(*first), ChunkVectorsSource::Computed);
  EXPECT_EQ(first->texts_embedded.load(), knowledge->chunks.size());
  ASSERT_TRUE(stored(*first));
  const ChunkVectors vectors = vectors_of(*first);
  const uint64_t width = vectors.front().size();
  const std::string file = read_file(cache);
  // A header of 32 bytes plus 4 bytes per float, so two chunks of width w take 32 + 8w bytes.
  EXPECT_EQ(file.size(), 32 + 4 * knowledge->chunks.size() * width);
  EXPECT_EQ(file, encode_vector_cache(vectors, chunk_text_hash(*knowledge), fs::file_size(testing::kEmbedModel)));
  EXPECT_FALSE(fs::exists(temporary));

  // A second call on the same state reuses the stored set, and the embedding counter stays put.
  EXPECT_EQ(ensure_chunk_vectors(*first), ChunkVectorsSource::AlreadyStored);
  EXPECT_EQ(first->texts_embedded.load(), knowledge->chunks.size()) << "once per run";

  auto next_start = fresh_state(knowledge);
  // A new state reads the file instead of embedding.
  EXPECT_EQ(ensure_chunk_vectors(*next_start), ChunkVectorsSource::FromCache);
  EXPECT_EQ(next_start->texts_embedded.load(), 0u) << "a valid cache spares every chunk embedding";
  EXPECT_EQ(vectors_of(*next_start), vectors);
}

TEST_F(ChunkVectorsTest, AnyMismatchRecomputesAndReplacesTheFile) {
  auto first = fresh_state(knowledge);
  ASSERT_EQ(ensure_chunk_vectors(*first), ChunkVectorsSource::Computed);
  const std::string good = read_file(cache);

  const auto with = [&](std::size_t offset, const std::string& bytes) { return overwritten(good, offset, bytes); };
  const std::vector<FileCase> cases = {
      {"other_magic", with(0, "XAEC")},
      {"version_2", with(4, le32(2))},
      {"other_dimension", with(8, le32(65))},
      {"other_chunk_count", with(12, le32(uint32_t(knowledge->chunks.size() + 1)))},
      {"other_documents", with(16, le64(chunk_text_hash(*knowledge) + 1))},
      {"other_model_size", with(24, le64(fs::file_size(testing::kEmbedModel) - 1))},
      {"one_byte_short", good.substr(0, good.size() - 1)},
      {"one_byte_long", good + 'x'},
      {"not_a_cache", "hello"},
  };
  // Each corrupted file must be rejected, recomputed and replaced by exactly the good bytes, since
  // the model gives the same vectors again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cache, c.file);
    auto state = fresh_state(knowledge);
    EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Computed);
    EXPECT_EQ(state->texts_embedded.load(), knowledge->chunks.size());
    EXPECT_EQ(read_file(cache), good);
  }
}

TEST_F(ChunkVectorsTest, AnotherModelFileSizeRecomputes) {
  ASSERT_EQ(ensure_chunk_vectors(*fresh_state(knowledge)), ChunkVectorsSource::Computed);
  auto state = fresh_state(knowledge, true, testing::kOtherEmbedModel);
  EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Computed);
  const std::string file = read_file(cache);
  ASSERT_GE(file.size(), 32u);
  // Bytes 24 to 31 hold the model file size.
  EXPECT_EQ(file.substr(24, 8), le64(fs::file_size(testing::kOtherEmbedModel)));
}

TEST_F(ChunkVectorsTest, OtherDocumentsRecompute) {
  ASSERT_EQ(ensure_chunk_vectors(*fresh_state(knowledge)), ChunkVectorsSource::Computed);
  auto other = testing::knowledge_of({"## Вклад\nСтавка по вкладу.", "## Кредит\nПлатёж по кредиту!"});
  auto state = fresh_state(other);
  EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Computed);
  // Bytes 16 to 23 hold the text hash of the new documents.
  EXPECT_EQ(read_file(cache).substr(16, 8), le64(chunk_text_hash(*other)));
}

TEST_F(ChunkVectorsTest, WithoutACachePathVectorsLiveInMemoryOnly) {
  auto state = fresh_state(knowledge, /*with_path=*/false);
  EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Computed);
  EXPECT_TRUE(stored(*state));
  // With no location set, no folder is even created.
  EXPECT_FALSE(fs::exists(tmp.path / "models"));
}

TEST_F(ChunkVectorsTest, UnwritableFolderKeepsVectorsInMemory) {
  // A plain file where the folder belongs makes writing fail, yet the vectors still serve this
  // run.
  write_file(tmp.path / "models", "a file where the folder belongs");
  auto state = fresh_state(knowledge);
  EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Computed);
  EXPECT_TRUE(stored(*state));
  auto next_start = fresh_state(knowledge);
  EXPECT_EQ(ensure_chunk_vectors(*next_start), ChunkVectorsSource::Computed) << "computed again at the next start";
}

TEST_F(ChunkVectorsTest, LeftoverTemporaryFileIsOverwritten) {
  // 100000 bytes, far longer than the real cache, so leftover bytes would show if the file were
  // not truncated.
  write_file(temporary, std::string(100000, 'x'));
  auto state = fresh_state(knowledge);
  ASSERT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Computed);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(ensure_chunk_vectors(*fresh_state(knowledge)), ChunkVectorsSource::FromCache);
}

TEST_F(ChunkVectorsTest, AChunkThatCannotBeEmbeddedAbandonsTheWholeSet) {
  // A NUL byte cannot be handed to llama.cpp, so the second chunk gets no vector.
  auto broken = testing::knowledge_of({"## Один\nтекст", std::string("## Два\nте\0кст", 18), "## Три\nтекст"});
  auto state = fresh_state(broken);
  EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Failed);
  // The counter counts successful embeddings: only the first chunk succeeds.
  EXPECT_EQ(state->texts_embedded.load(), 1u) << "stops at the failing chunk: the third is never embedded";
  EXPECT_FALSE(stored(*state));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Failed) << "the next query starts over";
  // The counter keeps adding across calls: the retry embeds the first chunk again and stops at the
  // second, 1 + 1 = 2.
  EXPECT_EQ(state->texts_embedded.load(), 2u);
}

TEST_F(ChunkVectorsTest, NoChunksWriteAHeaderOnly) {
  auto empty = testing::knowledge_of({});
  auto state = fresh_state(empty);
  EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Computed);
  // With no chunks, the dimension and count are 0 and the hash is the FNV offset basis.
  EXPECT_EQ(read_file(cache),
            std::string("JAEC") + le32(1) + le32(0) + le32(0) + le64(0xcbf29ce484222325ull) +
                le64(fs::file_size(testing::kEmbedModel)));
}

TEST_F(ChunkVectorsTest, FirstStoredSetWins) {
  auto state = fresh_state(knowledge);
  // A set already stored, of width 1, is kept as it is and nothing is embedded.
  const ChunkVectors earlier(knowledge->chunks.size(), std::vector<float>{1.0f});
  *PoisonGuard(state->chunk_vectors) = earlier;
  EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::AlreadyStored);
  EXPECT_EQ(vectors_of(*state), earlier);
  EXPECT_EQ(state->texts_embedded.load(), 0u);
}

TEST_F(ChunkVectorsTest, ACallThatFindsTheWorkInHandWaitsForItInsteadOfComputingAgain) {
  auto state = fresh_state(knowledge);
  auto set_in_work = [&](bool value) {
    {
      // vectors_in_work changes under vectors_work_mu, and waiters are woken through
      // vectors_work_done after the lock is released.
      MutexLock lock(state->vectors_work_mu);
      state->vectors_in_work = value;
    }
    state->vectors_work_done.notify_all();
  };
  // Another caller (the setup's background work) is at it: a stop ends the wait, nothing computed.
  set_in_work(true);
  int checks = 0;
  // The stop check runs while waiting; ++checks > 3 first holds on the fourth check, which ends
  // the wait.
  EXPECT_EQ(ensure_chunk_vectors(*state, [&] { return ++checks > 3; }), ChunkVectorsSource::Stopped);
  EXPECT_EQ(state->texts_embedded.load(), 0u);
  EXPECT_FALSE(stored(*state));

  // Without a stop it waits; the other stores its vectors and lets go, and this one takes them.
  std::atomic<bool> returned{false};
  ChunkVectorsSource source{};
  std::thread waiter([&] {
    source = ensure_chunk_vectors(*state);
    returned = true;
  });
  // The vectors are stored before the flag is cleared, so the waiter finds them whether it started
  // waiting before or after.
  const ChunkVectors theirs(knowledge->chunks.size(), std::vector<float>{1.0f});
  *PoisonGuard(state->chunk_vectors) = theirs;
  set_in_work(false);
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(source, ChunkVectorsSource::AlreadyStored);
  EXPECT_EQ(vectors_of(*state), theirs);
  EXPECT_EQ(state->texts_embedded.load(), 0u);
}

TEST_F(ChunkVectorsTest, AStopBetweenChunksStoresNothingAndTheNextCallComputes) {
  auto state = fresh_state(knowledge);
  // Stopped once the first chunk is embedded.
  EXPECT_EQ(ensure_chunk_vectors(*state, [&] { return state->texts_embedded.load() >= 1; }),
            ChunkVectorsSource::Stopped);
  EXPECT_EQ(state->texts_embedded.load(), 1u);
  EXPECT_FALSE(stored(*state));
  EXPECT_FALSE(fs::exists(cache));
  // The next call starts again from nothing and writes the cache.
  EXPECT_EQ(ensure_chunk_vectors(*state), ChunkVectorsSource::Computed);
  EXPECT_TRUE(fs::exists(cache));
}

}  // namespace
}  // namespace vestrion
