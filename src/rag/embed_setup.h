// The embedding model's setup, once per run after the first successful chat-model load: find
// models/embed.gguf or download it (verified), record where the chunk-vector cache belongs, and
// load the model on the CPU into embed_model_slot. It sends no event and sets no model status;
// whatever fails leaves retrieval on keywords until the next start.
#pragma once

#include <filesystem>
#include <optional>

#include <llama-cpp.h>

#include "bridge/shell.h"
#include "rag/rag_state.h"

namespace vestrion {

inline constexpr const char* kEmbedModelFile = "models/embed.gguf";
inline constexpr const char* kVectorCacheFile = "models/embed-vectors.cache";
inline constexpr const char* kDefaultEmbedRemoteName = "embed.gguf";

// Starts ensure_embed_model for the shell's RagState as one job on the blocking pool and returns
// at once; once the model is loaded the same job fills the chunk vectors (ensure_chunk_vectors:
// from the cache file, or computed and written there). Nobody waits for the job or looks at its
// result. A pool that refuses the thread means
// no setup in this run (keywords only), told on stderr. Called at most once per run, after the first chat-model
// load.
void spawn_embed_task(Shell& app);

// The setup itself. Errors (dropped by the job): "cannot resolve AppLocalData path: {}",
// "create_dir_all({}): {}", the verified download's texts with the embedding model's short-body
// and mismatch texts, "poisoned lock: another task failed inside", "load embed model ({}): {}".
// Downloaded without a digest, the file must pass the GGUF pre-check before it takes its name. A
// file found on disk that fails to load is fetched again into AppLocalData and loaded from there
// (the failure and the download's text joined by "; " when that fails too).
// Success without a model when the llama.cpp backend is not initialised. Blocking; holds
// embed_model_slot for the whole load and vector_cache_location briefly, never both; never takes
// model_slot.
Status ensure_embed_model(Shell& app, RagState& state);

// The embedding model at path, pre-checked for the 512 positions one input may use and then loaded
// with every layer on the CPU. Errors: "load embed model ({path}): {reason}", the reason the
// pre-check's or the loader's. Blocking; takes no lock.
Result<llama_model_ptr> load_embed_model_file(const std::filesystem::path& path);

// The first existing models/embed.gguf: AppLocalData, then Resource, then beside the executable.
// A candidate whose folder cannot be resolved or whose metadata cannot be read is passed over.
std::optional<std::filesystem::path> find_embed_model_file(Shell& app);

}  // namespace vestrion
