// The one application state record, created by setup_app and owned by the shell's store of
// managed values for the rest of the run. Every field is thread-safe on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "models/model_status.h"
#include "platform/poison_mutex.h"

namespace vestrion {

struct AppState {
  // The announced newer model (digest or file name); set by the update check, cleared by
  // update_model.
  PoisonMutex<std::optional<std::string>> pending_update;
  // Written only through set_model_status. Lock order: model_slot before this mutex.
  PoisonMutex<ModelStatus> model_status{ModelLoading{}};
  // Single-byte loads and stores only; it publishes nothing else.
  std::atomic<uint8_t> cancel_requested{0};
};

}  // namespace vestrion
