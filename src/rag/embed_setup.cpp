#include "rag/embed_setup.h"

#include <sys/stat.h>

#include <string>

#include "base/files.h"
#include "base/utf8.h"
#include "gguf/gguf_check.h"
#include "models/llama_backend.h"
#include "models/model_loader.h"
#include "models/model_runtime.h"
#include "models/model_tier.h"
#include "net/download.h"
#include "net/model_files.h"
#include "net/model_server.h"
#include "rag/embedding.h"
#include "rag/vector_cache.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;

std::optional<uint64_t> file_size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

GgufNeeds embed_gguf_needs() { return GgufNeeds{.min_context_length = static_cast<uint32_t>(kMaxEmbedTokens)}; }

Result<fs::path> download_embed_model(Shell& app) {
  auto destination = app.resolve(BaseDir::AppLocalData, kEmbedModelFile);
  if (!destination) return err("cannot resolve AppLocalData path: " + destination.error());
  if (auto folder = create_destination_folder(*destination); !folder) return Error{folder.error()};

  const std::string base_url = app.env().model_base_url();
  const auto manifest = fetch_model_manifest(base_url);
  const ManifestEntry entry{&ModelManifest::embed, &ModelManifest::embed_h, kDefaultEmbedRemoteName,
                            is_valid_model_file_name};
  DownloadVariant variant = embed_model_download_variant();
  variant.check = [](const fs::path& file) { return check_gguf_file(file, embed_gguf_needs()); };
  auto fetched = fetch_listed_file(base_url, manifest ? &*manifest : nullptr, entry, *destination, variant,
                                   download_client_settings(app.env()));
  if (!fetched) return Error{fetched.error()};
  return *destination;
}

void record_cache_location(Shell& app, RagState& state, const fs::path& model_file) {
  auto cache = app.resolve(BaseDir::AppLocalData, kVectorCacheFile);
  const auto size = file_size_of(model_file);
  if (!cache || !size) return;
  // A poisoned record is still a plain value: the new one replaces it whole.
  auto location = state.vector_cache_location.lock();
  *location = VectorCacheLocation{*cache, *size};
}

}  // namespace

namespace {

// Records the cache location for model_file, then loads it into the slot, which the lock keeps
// for the whole load. Success at once when the slot is filled already.
Status load_into_slot(Shell& app, RagState& state, const fs::path& model_file) {
  record_cache_location(app, state, model_file);
  auto slot = state.embed_model_slot.lock();
  if (slot.poisoned()) return err(kPoisonedLock);
  if (*slot) return {};
  auto model = load_embed_model_file(model_file);
  if (!model) return Error{model.error()};
  *slot = std::move(*model);
  return {};
}

}  // namespace

std::optional<fs::path> find_embed_model_file(Shell& app) { return find_model_file(app, kEmbedModelFile); }

Result<llama_model_ptr> load_embed_model_file(const fs::path& path) {
  const auto failure = [&](const std::string& reason) {
    return err("load embed model (" + display_path(path) + "): " + reason);
  };
  // llama.cpp ends the process on some malformed values, and a position past a bert model's
  // table aborts inside the first long embedding, so it never sees a file that fails this.
  if (auto checked = check_gguf_file(path, embed_gguf_needs()); !checked) return failure(checked.error());
  // The embedding model always runs on the CPU, whatever GPU the machine has.
  auto model = load_model_file(path, ModelPlacement::cpu_only());
  if (!model) return failure(model.error());
  return model;
}

Status ensure_embed_model(Shell& app, RagState& state) {
  if (embed_model_loaded(state)) return {};

  fs::path model_file;
  const std::optional<fs::path> found = find_embed_model_file(app);
  if (found) {
    model_file = *found;
  } else {
    auto downloaded = download_embed_model(app);
    if (!downloaded) return Error{downloaded.error()};
    model_file = *downloaded;
  }

  if (!llama_backend_ready()) return {};
  Status loaded = load_into_slot(app, state, model_file);
  if (loaded || !found || loaded.error() == kPoisonedLock) return loaded;
  // A model file found on disk that does not load (cut off, a proxy's page, damaged) is fetched
  // again into AppLocalData, where it replaces a bad file there and is found first from then on.
  auto downloaded = download_embed_model(app);
  if (!downloaded) return Error{loaded.error() + "; " + downloaded.error()};
  return load_into_slot(app, state, *downloaded);
}

void spawn_embed_task(Shell& app) {
  RagState& state = rag_state(app);
  // The shell and its state live until the process ends, so the job may keep references to them.
  (void)app.blocking_pool().spawn_blocking<void>(
      [&app, &state] {
        Status setup = ensure_embed_model(app, state);
        // The chunk vectors at once, so that no question pays for them; one asked meanwhile waits
        // for this work instead of doing it again.
        if (setup && embed_model_loaded(state)) (void)ensure_chunk_vectors(state);
        return setup;
      },
      [](Status) {});
}

}  // namespace vestrion
