/*
 * ensure_main_model drives the whole path while it holds the runtime's model_slot: a filled slot
 * ends it at once, otherwise the effective tier's file is found or fetched, pre-checked as GGUF,
 * and handed to load_model_file once per placement until one load succeeds. During a download,
 * DownloadProgress thins the byte counts into status events, and the record beside the file is
 * written only after the fetch has succeeded. The first success of the run uses ModelRuntime's
 * first_load flag to run the subscribed listeners and register the fast exit.
 */
#include "models/model_loader.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <llama-cpp.h>

#include "base/utf8.h"
#include "models/app_state.h"
#include "gguf/gguf_check.h"
#include "models/llama_backend.h"
#include "models/model_runtime.h"
#include "models/model_tier.h"
#include "net/download.h"
#include "net/model_files.h"
#include "net/model_server.h"

namespace vestrion {
namespace {

constexpr const char* kBackendNotInitialized = "llama backend not initialized";
constexpr const char* kNullModel = "null result from llama cpp";
constexpr uint64_t kProgressStep = 8 * 1024 * 1024;

// The path as llama.cpp takes it (UTF-8 text without NUL), or why it cannot be handed over.
Result<std::string> path_for_llama(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!is_valid_utf8(native)) return err("failed to convert path " + utf8_lossy(native) + " to str");
  // c_str() would stop at the first NUL, so llama.cpp would be handed a shorter path than the one
  // named.
  if (native.find('\0') != std::string::npos) return err("null byte in string " + native);
  return native;
}

// Every layer on the GPU devices first, when there are any; a failed attempt is dropped without a
// trace and only the last one's error is told.
Result<llama_model_ptr> load_gpu_then_cpu(Shell& app, const std::filesystem::path& path) {
  // llama.cpp ends the process on some malformed values, so it never sees a file that fails this.
  if (auto checked = check_gguf_file(path); !checked) return err(format_load_error(path, checked.error()));
  const OffloadPolicy policy{.software_counts_as_gpu = app.env().software_gpu_counts()};
  std::string last_error;
  for (ModelPlacement& placement : chat_model_placements(llama_offload_devices(), policy)) {
    auto model = load_model_file(path, placement);
    if (model) return model;
    last_error = model.error();
  }
  return err(format_load_error(path, last_error));
}

// Downloads into the tier's AppLocalData file after making its folder; the record (remote name and
// digest) is written only once the fetch succeeded, so a failed download leaves any older record
// untouched.
Result<std::filesystem::path> download_main_model(Shell& app, AppState& state, ModelTier tier) {
  auto destination = app.resolve(BaseDir::AppLocalData, tier_model_file(tier));
  if (!destination) return err("cannot resolve AppLocalData path: " + destination.error());
  if (auto folder = create_destination_folder(*destination); !folder) return Error{folder.error()};

  // Must go out first: a download that stays under 8 MiB with no announced length sends no further
  // event after this one.
  set_model_status(app, state, ModelDownloading{0, 0, 0});
  DownloadProgress progress;
  auto fetched = fetch_chat_model(app, tier, *destination, [&](uint64_t downloaded, uint64_t total) {
    if (auto event = progress.after_piece(downloaded, total)) set_model_status(app, state, *event);
  });
  if (!fetched) return Error{fetched.error()};
  write_model_source(app, tier, fetched->remote_name, fetched->digest);
  return *destination;
}

void after_first_load(Shell& app, ModelRuntime& runtime) {
  // Under std::call_once the block completes once per ModelRuntime; if a listener throws, the flag
  // stays unset and the next success repeats the block from the first listener.
  std::call_once(runtime.first_load, [&] {
    std::vector<FirstLoadListener> listeners;
    {
      MutexLock lock(runtime.listeners_mu);
      // Copied under the lock and called after it is released, so a listener that itself calls
      // on_first_chat_model_load does not block on the non-recursive std::mutex.
      listeners = runtime.first_load_listeners;
    }
    for (FirstLoadListener listener : listeners) listener(app);
    app.env().register_fast_exit();
  });
}

}  // namespace

Result<llama_model_ptr> load_model_file(const std::filesystem::path& path, ModelPlacement placement) {
  auto text = path_for_llama(path);
  if (!text) return Error{text.error()};
  llama_model_ptr model(llama_model_load_from_file(text->c_str(), placement.params()));
  // llama.cpp reports every failure as a null model, so every failed load gets this same text.
  if (!model) return err(kNullModel);
  return model;
}

ManifestEntry chat_model_entry(ModelTier tier) {
  const bool medium = tier == ModelTier::Medium;
  return ManifestEntry{medium ? &ModelManifest::medium : &ModelManifest::small,
                       medium ? &ModelManifest::medium_h : &ModelManifest::small_h, tier_default_remote_name(tier),
                       is_valid_model_file_name};
}

Result<FetchedChatModel> fetch_chat_model(Shell& app, ModelTier tier, const std::filesystem::path& destination,
                                          std::function<void(uint64_t downloaded, uint64_t total)> on_piece) {
  const std::string base_url = app.env().model_base_url();
  const auto manifest = fetch_model_manifest(base_url);
  auto variant = chat_model_download_variant(std::move(on_piece));
  // run_verified_download applies this check only when no expected digest is known, so a listed
  // digest stands in for the GGUF pre-check.
  variant.check = [](const std::filesystem::path& file) { return check_gguf_file(file); };
  return fetch_listed_file(base_url, manifest ? &*manifest : nullptr, chat_model_entry(tier), destination, variant,
                           download_client_settings(app.env()));
}

std::string format_load_error(const std::filesystem::path& path, const std::string& error) {
  return "load_from_file(" + display_path(path) + "): " + error;
}

std::optional<ModelDownloading> DownloadProgress::after_piece(uint64_t downloaded, uint64_t total) {
  const bool step = downloaded - last_ >= kProgressStep;
  // Example: total 20 MiB, downloaded 20 MiB, last_ 16 MiB: 4 MiB misses the step, but the total
  // is reached, so the final event is sent.
  const bool reached_total = total != 0 && downloaded >= total;
  if (!step && !reached_total) return std::nullopt;
  last_ = downloaded;
  // Example: 3 MiB of 12 MiB gives 3 * 100 / 12 = 25; min caps the figure at 100, and an unknown
  // total always reports 0.
  const uint64_t percent = total == 0 ? 0 : std::min(downloaded, total) * 100 / total;
  return ModelDownloading{downloaded, total, static_cast<uint8_t>(percent)};
}

Status ensure_main_model(Shell& app) {
  ModelRuntime& runtime = model_runtime(app);
  // The slot stays locked until return, so a concurrent caller waits and then returns at the next
  // check with this call's model.
  PoisonGuard slot(runtime.model_slot);
  if (slot.poisoned()) return err(kPoisonedLock);
  if (*slot) return {};

  AppState* state = &app_state(app);

  const ModelTier tier = effective_model_tier(app);
  std::filesystem::path path;
  if (auto found = find_main_model_file(app, tier)) {
    path = *found;
  } else {
    auto downloaded = download_main_model(app, *state, tier);
    if (!downloaded) return Error{downloaded.error()};
    path = *downloaded;
  }

  set_model_status(app, *state, ModelLoading{});
  if (!llama_backend_ready()) return err(kBackendNotInitialized);
  auto model = load_gpu_then_cpu(app, path);
  // The slot stays empty on failure, so a later call starts over from the tier choice.
  if (!model) return Error{model.error()};
  *slot = std::move(*model);

  // Runs while this call still holds model_slot, so the listeners and the fast-exit registration
  // finish before a generation can take the model.
  after_first_load(app, runtime);
  return {};
}

}  // namespace vestrion
