// The once-per-run comparison of the local chat model with what the manifest names now, and the
// announcement "model-update-available". Never downloads and never touches the loaded model.
#pragma once

#include <string>

#include "bridge/shell.h"

namespace vestrion {

inline constexpr const char* kModelUpdateEvent = "model-update-available";

// Blocking (it may hash the whole model file); runs on the blocking pool. Takes no lock but
// pending_update (inside notify_model_update). Reports nothing, whatever happens.
// REQUIRES: AppState registered.
void check_model_update(Shell& app);

// Stores text in pending_update (unless poisoned) and sends "model-update-available" with it
// as a JSON string, also when nothing was stored. Thread-safe.
void notify_model_update(Shell& app, const std::string& text);

}  // namespace vestrion
