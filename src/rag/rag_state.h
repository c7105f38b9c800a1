// Retrieval's state for one run of the program: the knowledge base it ranks, the embedding model,
// where the vector cache belongs, and the chunk vectors. One RagState per shell, in its store of
// managed values, made at first use (like ModelRuntime): the program has one shell, so per shell
// is per run, and each test's fresh shell or RagState starts with none of it.
//
// Lock order: embed_model_slot, vector_cache_location and chunk_vectors are each held alone, never
// two at once, and inside a generation always after model_slot (never model_slot after one of them;
// declared below, checked by clang). vectors_work_mu is a leaf, held only to look at or change
// vectors_in_work.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <llama-cpp.h>

#include "base/mutex.h"
#include "base/poison_mutex.h"
#include "bridge/shell.h"
#include "models/model_runtime.h"
#include "rag/knowledge_base.h"

namespace vestrion {

// Where the chunk vectors are cached and the byte size of the embedding-model file they belong to.
struct VectorCacheLocation {
  std::optional<std::filesystem::path> path;  // AppLocalData models/embed-vectors.cache
  uint64_t model_size = 0;                    // meaningful only together with path
};

using ChunkVectors = std::vector<std::vector<float>>;

class RagState {
 public:
  // Ranks the built-in knowledge base, built at the first knowledge_base() call.
  RagState() = default;
  // Ranks the given knowledge base instead (tests, the retrieval evaluation).
  explicit RagState(std::shared_ptr<const KnowledgeBase> knowledge) : knowledge_(std::move(knowledge)) {}
  RagState(const RagState&) = delete;
  RagState& operator=(const RagState&) = delete;

  // The index: the given one, or the built-in one, built at the first call (other callers wait for
  // that build) and only read afterwards. Thread-safe.
  const KnowledgeBase& knowledge_base();

  // The loaded embedding model: filled at most once, by ensure_embed_model, and never emptied.
  // Held by the setup for the whole load and by each embed_text for the whole embedding.
  PoisonMutex<llama_model_ptr> embed_model_slot ACQUIRED_AFTER(ModelRuntime::model_slot);
  // Written whole, at most once, by the setup; copied by ensure_chunk_vectors.
  PoisonMutex<VectorCacheLocation> vector_cache_location ACQUIRED_AFTER(ModelRuntime::model_slot);
  // One unit vector per chunk, in chunk order, once filled; never changed afterwards.
  PoisonMutex<std::optional<ChunkVectors>> chunk_vectors ACQUIRED_AFTER(ModelRuntime::model_slot);
  // True while one caller of ensure_chunk_vectors reads or computes the vectors; the others wait
  // for it (vectors_work_done) instead of computing them again.
  Mutex vectors_work_mu;
  CondVar vectors_work_done;
  bool vectors_in_work GUARDED_BY(vectors_work_mu) = false;

#ifdef VESTRION_TEST_HOOKS
  // Texts handed to the embedding model so far (queries and passages); only the tests' build
  // (VESTRION_TEST_HOOKS, cmake/layers.cmake) counts them, to show that a valid cache spares
  // every chunk embedding.
  std::atomic<uint64_t> texts_embedded{0};
#endif

 private:
  std::once_flag knowledge_built_;
  std::shared_ptr<const KnowledgeBase> knowledge_;  // written only inside knowledge_built_'s call
};

// The shell's RagState, made at the first call. Thread-safe.
RagState& rag_state(Shell& app);

}  // namespace vestrion
