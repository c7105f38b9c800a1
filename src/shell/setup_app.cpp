#include "shell/setup_app.h"

#include <atomic>
#include <memory>
#include <system_error>

#include <llama.h>

#include "models/gpu_device.h"
#include "models/model_commands.h"
#include "models/model_tier.h"

namespace vestrion {
namespace {

constexpr const char* kBackendAlreadyInitialized = "BackendAlreadyInitialized";
constexpr const char* kBackendCellFilled = "backend already initialized";

std::atomic<bool> g_backend_initialized{false};

// The initialised backend; releasing it gives the backend back to llama.cpp.
struct LlamaBackend {
  ~LlamaBackend() {
    g_backend_initialized.store(false);
    llama_backend_free();
  }
};

// Filled once, never emptied: the process ends by immediate exit with the backend still live.
std::atomic<LlamaBackend*> g_llama_backend{nullptr};

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

std::optional<std::filesystem::path> app_local(Shell& app, const std::filesystem::path& rel) {
  auto path = app.resolve(BaseDir::AppLocalData, rel);
  if (!path) return std::nullopt;
  return *path;
}

ModelTier legacy_tier(Shell& app) {
  if (auto source = app_local(app, "models/main.source")) {
    if (auto text = read_whole_file(*source)) {
      if (auto record = read_local_model(*text)) {
        // Exact texts only: "Medium" or " small" fall back to the memory rule.
        if (record->tier == "medium") return ModelTier::Medium;
        if (record->tier == "small") return ModelTier::Small;
      }
    }
  }
  return auto_tier_by_ram();
}

}  // namespace

Status init_llama_backend() {
  bool expected = false;
  if (!g_backend_initialized.compare_exchange_strong(expected, true)) return err(kBackendAlreadyInitialized);
  // Without its CPU module the backend loads no model; each load then fails with its own text.
  (void)load_backend_modules();
  if (ggml_backend_reg_count() != 0) {
    llama_backend_init();
  } else {
    // What llama_backend_init does besides looking for backends itself, which would include the
    // current folder.
    ggml_time_init();
    ggml_free(ggml_init(ggml_init_params{0, nullptr, false}));
  }
  auto backend = std::make_unique<LlamaBackend>();
  LlamaBackend* empty = nullptr;
  if (!g_llama_backend.compare_exchange_strong(empty, backend.get())) return err(kBackendCellFilled);
  backend.release();
  return {};
}

bool llama_backend_ready() { return g_llama_backend.load() != nullptr; }

AppState* find_app_state(Shell& app) { return app.store().try_get<AppState>(); }

void rename_if_absent(const std::optional<std::filesystem::path>& source,
                      const std::optional<std::filesystem::path>& target) {
  if (!source || !target) return;
  if (!metadata_readable(*source) || metadata_readable(*target)) return;
  std::error_code ec;
  std::filesystem::rename(*source, *target, ec);
}

void migrate_legacy_model(Shell& app) {
  auto legacy_model = app_local(app, "models/main.gguf");
  if (!legacy_model || !metadata_readable(*legacy_model)) return;
  const ModelTier tier = legacy_tier(app);
  rename_if_absent(app_local(app, "models/main.gguf"), app_local(app, tier_model_file(tier)));
  rename_if_absent(app_local(app, "models/main.source"), model_source_path(app, tier));
}

Status setup_app(Shell& app) {
  if (auto backend = init_llama_backend(); !backend) return backend;
  app.store().manage(std::make_shared<AppState>());
  migrate_legacy_model(app);
  // The voice preload is started here, before the model load, once speech synthesis exists.
  return start_model_load_job(app);
}

}  // namespace vestrion
