#include "models/llama_backend.h"

#include <atomic>
#include <memory>

#include <llama.h>

#include "base/no_destructor.h"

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
  std::vector<OffloadDevice> offload_devices;
};

// Filled once, never emptied: the process ends by immediate exit with the backend still live.
std::atomic<LlamaBackend*> g_llama_backend{nullptr};

void start_llama_backend() {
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
}

}  // namespace

Status init_llama_backend() {
  bool expected = false;
  if (!g_backend_initialized.compare_exchange_strong(expected, true)) return err(kBackendAlreadyInitialized);
  start_llama_backend();
  auto backend = std::make_unique<LlamaBackend>();
  backend->offload_devices = list_offload_devices();
  LlamaBackend* empty = nullptr;
  if (!g_llama_backend.compare_exchange_strong(empty, backend.get())) return err(kBackendCellFilled);
  backend.release();
  return {};
}

bool llama_backend_ready() { return g_llama_backend.load() != nullptr; }

const std::vector<OffloadDevice>& llama_offload_devices() {
  static const NoDestructor<std::vector<OffloadDevice>> kNone;
  const LlamaBackend* backend = g_llama_backend.load();
  return backend ? backend->offload_devices : *kNone;
}

}  // namespace vestrion
