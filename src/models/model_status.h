// The chat model's state as the page sees it: the record, its JSON form, the one writer
// `set_model_status` (which also sends "model-status") and the `get_model_status` body.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "bridge/shell.h"

namespace vestrion {

struct AppState;

struct ModelLoading {};
struct ModelDownloading {
  uint64_t downloaded = 0;
  uint64_t total = 0;  // 0: the server announced no length
  uint8_t percent = 0;
};
struct ModelReady {};
struct ModelFailed {
  std::string error;
};

using ModelStatus = std::variant<ModelLoading, ModelDownloading, ModelReady, ModelFailed>;

inline constexpr const char* kModelStatusEvent = "model-status";

// {"state":…} followed by the variant's fields in declared order; dump() gives the compact text.
json serialize_model_status(const ModelStatus& status);

// Stores status (unless the status mutex is poisoned) and then sends it as "model-status" with no
// lock held. Thread-safe. Lock order: callers may hold model_slot, never the status mutex.
void set_model_status(Shell& app, AppState& state, const ModelStatus& status);

// The current status; the loading form while the status mutex is poisoned. Never an error.
ModelStatus current_model_status(AppState& state);

}  // namespace vestrion
