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

}  // namespace vestrion
