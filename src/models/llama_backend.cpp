#include "models/llama_backend.h"

#include <atomic>
#include <memory>

#include <llama.h>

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

}  // namespace

Status init_llama_backend() {
  bool expected = false;
  if (!g_backend_initialized.compare_exchange_strong(expected, true)) return err(kBackendAlreadyInitialized);
  llama_backend_init();
  auto backend = std::make_unique<LlamaBackend>();
  LlamaBackend* empty = nullptr;
  if (!g_llama_backend.compare_exchange_strong(empty, backend.get())) return err(kBackendCellFilled);
  backend.release();
  return {};
}

bool llama_backend_ready() { return g_llama_backend.load() != nullptr; }

}  // namespace vestrion
