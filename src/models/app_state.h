// The one application state record, created by the start-up hook and owned by the shell's store of
// managed values for the rest of the run. Every field is thread-safe on its own.
//
// Lock order: model_slot (models/model_runtime.h) before model_status; pending_update is taken
// alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/poison_mutex.h"
#include "bridge/shell.h"
#include "models/model_status.h"

namespace vestrion {

struct AppState {
  // The announced newer model (digest or file name); set by the update check, cleared by
  // update_model. Taken alone.
  PoisonMutex<std::optional<std::string>> pending_update;
  // Written only through set_model_status. Lock order: model_slot before this mutex.
  PoisonMutex<ModelStatus> model_status{ModelLoading{}};
  // Single-byte loads and stores only; it publishes nothing else.
  std::atomic<uint8_t> cancel_requested{0};
};

// The registered AppState, or nullptr before the start-up hook has registered it.
inline AppState* find_app_state(Shell& app) { return app.store().try_get<AppState>(); }

}  // namespace vestrion
