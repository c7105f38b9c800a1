#include "speech/voice_loading.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <system_error>

#include "base/poison_mutex.h"
#include "net/download.h"
#include "net/model_files.h"
#include "net/model_server.h"
#include "speech/onnx_check.h"
#include "speech/tts_slot.h"
#include "speech/voice_config.h"

namespace vestrion {
namespace {

constexpr const char* kCannotResolve = "cannot resolve AppLocalData path: ";
constexpr const char* kLoadFailed = "не удалось загрузить TTS-модель: ";

std::optional<VoiceFiles> find_voice_files(Shell& app) {
  auto found = find_model_files(app, {kVoiceModelFile, kVoiceConfigFile});
  if (!found) return std::nullopt;
  return VoiceFiles{std::move((*found)[0]), std::move((*found)[1])};
}

constexpr ManifestEntry kVoiceModelEntry{&ModelManifest::tts, &ModelManifest::tts_h, kDefaultVoiceModelName,
                                         is_valid_voice_file_name};
constexpr ManifestEntry kVoiceConfigEntry{&ModelManifest::tts_json, &ModelManifest::tts_json_h,
                                          kDefaultVoiceConfigName, is_valid_voice_file_name};

// Without a digest, each file must still prove it is what its name says before it takes it.
Status check_voice_model(const std::filesystem::path& file) { return check_onnx_file(file); }
Status check_voice_config(const std::filesystem::path& file) { return check_voice_config_file(file); }

Result<VoiceFiles> download_voice_files(Shell& app) {
  auto model = app.resolve(BaseDir::AppLocalData, kVoiceModelFile);
  if (!model) return err(kCannotResolve + model.error());
  auto config = app.resolve(BaseDir::AppLocalData, kVoiceConfigFile);
  if (!config) return err(kCannotResolve + config.error());

  const std::string base = app.env().model_base_url();
  const ClientSettings settings = download_client_settings(app.env());
  const std::optional<ModelManifest> fetched = fetch_model_manifest(base);
  const ModelManifest* manifest = fetched ? &*fetched : nullptr;
  const ListedFile voice = listed_file(manifest, kVoiceModelEntry);
  if (Status s = download_file(base + voice.remote_name, *model, voice.digest, check_voice_model, settings); !s) {
    return Error{s.error()};
  }
  const ListedFile config_file = listed_file(manifest, kVoiceConfigEntry);
  if (Status s = download_file(base + config_file.remote_name, *config, config_file.digest, check_voice_config,
                               settings);
      !s) {
    return Error{s.error()};
  }
  return VoiceFiles{*model, *config};
}

// After a failed load: the voice files of AppLocalData that are to blame (the one the load named,
// and any that fails its own check, since a load stops at the first bad file) are removed, so that
// the download that follows fetches them again; files of the other folders are never touched (the
// fresh copy in AppLocalData is found first from then on). False when nothing can be fetched
// again: no file to blame, or something else than a file in its place (a folder stays, and fails).
bool drop_files_to_blame(Shell& app, VoiceLoadFault fault) {
  if (fault == VoiceLoadFault::None) return false;
  struct Kind {
    VoiceLoadFault fault;
    std::string_view name;
    Status (*check)(const std::filesystem::path&);
  };
  const Kind kinds[] = {{VoiceLoadFault::Model, kVoiceModelFile, check_voice_model},
                        {VoiceLoadFault::Config, kVoiceConfigFile, check_voice_config}};
  bool fetch_again = false;
  for (const Kind& kind : kinds) {
    auto path = app.resolve(BaseDir::AppLocalData, kind.name);
    if (!path) continue;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      fetch_again = fetch_again || (errno == ENOENT && kind.fault == fault);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (kind.fault != fault && kind.check(*path)) continue;
    if (::unlink(path->c_str()) == 0) fetch_again = true;
  }
  return fetch_again;
}

}  // namespace

// No rule on the suffix or the length, unlike the chat models' names.
bool is_valid_voice_file_name(std::string_view name) { return is_plain_file_name(name); }

Status ensure_tts_loaded(Shell& app) {
  auto slot = speech_state(app).tts_slot.lock();
  if (slot.poisoned()) return err(kPoisonedLock);
  if (*slot) return {};
  std::optional<VoiceFiles> files = find_voice_files(app);
  bool downloaded_now = false;
  if (!files) {
    auto downloaded = download_voice_files(app);
    if (!downloaded) return Error{downloaded.error()};
    files = std::move(*downloaded);
    downloaded_now = true;
  }
  VoiceLoadFault fault = VoiceLoadFault::None;
  auto voice = load_tts_voice(files->model, files->config, &fault);
  // A voice file found on disk that does not load (cut off, a proxy's page, damaged) is fetched
  // again, as a user would by deleting it; once per run, and never right after a download, which
  // has just checked the same files.
  SpeechState& state = speech_state(app);
  if (!voice && !downloaded_now && !state.refetched_after_failed_load && drop_files_to_blame(app, fault)) {
    state.refetched_after_failed_load = true;
    auto downloaded = download_voice_files(app);
    if (!downloaded) return err(kLoadFailed + voice.error() + "; " + downloaded.error());
    voice = load_tts_voice(downloaded->model, downloaded->config);
  }
  if (!voice) return err(kLoadFailed + voice.error());
  *slot = std::move(*voice);
  return {};
}

void preload_tts_at_startup(Shell& app) { (void)ensure_tts_loaded(app); }

Status start_tts_preload(Shell& app) {
  return app.blocking_pool().spawn([&app] {
    // A failure inside poisons tts_slot (the next speech call says so); the process goes on.
    try {
      preload_tts_at_startup(app);
    } catch (...) {
    }
  });
}

}  // namespace vestrion
