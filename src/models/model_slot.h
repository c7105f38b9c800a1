// The process-wide lock around the loaded chat model (empty when none is loaded).
// Held by ensure_main_model for a whole find-download-load, by a generation for the whole
// generation, and by update_model/reload_model only while they free the model.
// Lock order: model_slot before the status mutex and before retrieval's locks.
#pragma once

#include <llama-cpp.h>

#include "base/poison_mutex.h"

namespace vestrion {

PoisonMutex<llama_model_ptr>& model_slot();

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace vestrion
