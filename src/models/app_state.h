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
  // Raised by every stop request; single-byte loads and stores only, it publishes nothing else.
  // No generation decides by it or lowers it: a worker that lowered it at its start would swallow a
  // stop meant for calls accepted before it.
  std::atomic<uint8_t> cancel_requested{0};
  // How many stop requests there have been. A generation notes the count when its call is accepted
  // and stops once the count has moved, so a stop reaches every call accepted before it, whether its
  // worker is running, waiting for model_slot or not yet started.
  std::atomic<uint64_t> generation_cancels{0};

  // Stops every generation accepted before this call (cancel_generation, reload_model and
  // update_model). Thread-safe; never waits.
  void cancel_generations() {
    cancel_requested.store(1);
    generation_cancels.fetch_add(1);
  }
};

// The shell's AppState: the one the start-up hook registered, or one made now when a caller comes
// first (the hook then keeps it). Never missing. Thread-safe.
inline AppState& app_state(Shell& app) { return app.store().get_or_make<AppState>(); }

// The registered AppState, or nullptr while nobody has registered or asked for it.
inline AppState* find_app_state(Shell& app) { return app.store().try_get<AppState>(); }

}  // namespace vestrion
