// The chunk vectors: read from models/embed-vectors.cache when that file fits the present chunks
// and embedding model, else computed by embedding every chunk as a passage and written there for
// the next start. The file, all numbers little-endian:
//   0 "JAEC" | 4 u32 version 1 | 8 u32 dimension | 12 u32 chunk_count | 16 u64 text_hash |
//   24 u64 model_size | 32 chunk_count x dimension f32, chunk by chunk
// and exactly that long. It is written whole under "embed-vectors.cache.tmp", synced, and renamed,
// so a reader never meets a half-written file under the cache's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/stop_check.h"
#include "rag/rag_state.h"

namespace vestrion {

inline constexpr std::size_t kVectorCacheHeaderSize = 32;
inline constexpr uint32_t kVectorCacheVersion = 1;

struct VectorCacheHeader {
  uint32_t version = kVectorCacheVersion;
  uint32_t dimension = 0;
  uint32_t chunk_count = 0;
  uint64_t text_hash = 0;
  uint64_t model_size = 0;
};

// 64-bit FNV-1a over every chunk text's bytes, each followed by one 0xff byte.
uint64_t chunk_text_hash(const KnowledgeBase& knowledge);

// The whole file for these vectors (dimension = the first vector's length, 0 without vectors).
std::string encode_vector_cache(const ChunkVectors& vectors, uint64_t text_hash, uint64_t model_size);

// The vectors of a cache file, only when its magic, version, dimension, chunk count, text hash and
// model size equal the expected ones and it is exactly as long as its header demands; the floats
// are taken unchanged.
std::optional<ChunkVectors> decode_vector_cache(std::string_view file, const VectorCacheHeader& expected);

// How ensure_chunk_vectors ended (its callers need not look).
enum class ChunkVectorsSource { AlreadyStored, FromCache, Computed, Failed, Stopped };

// Fills state.chunk_vectors unless it is filled already: from the cache file when it fits, else by
// embedding every chunk (the first failing chunk abandons the attempt: nothing stored or written).
// Cache and folder failures are ignored. One call at a time does the work: a call that finds
// another at it waits for that one (the embedding setup starts one in the background as soon as
// the model is loaded) and then looks again. `stopped` ends the wait, or the computation between
// two chunks (nothing stored then). Never holds two of retrieval's locks at once, and none while
// it hashes, reads, embeds or writes.
ChunkVectorsSource ensure_chunk_vectors(RagState& state, const StopCheck& stopped = {});

}  // namespace vestrion
