#include "shell/setup_app.h"

#include <atomic>

#include <llama.h>

namespace vestrion {
namespace {

constexpr const char* kBackendAlreadyInitialized = "BackendAlreadyInitialized";

std::atomic<bool> g_backend_initialized{false};

}  // namespace

Status setup_app(Shell& app) {
  bool expected = false;
  if (!g_backend_initialized.compare_exchange_strong(expected, true)) return err(kBackendAlreadyInitialized);
  llama_backend_init();
  return {};
}

}  // namespace vestrion
