// What model management keeps for the run besides AppState: the loaded chat model and the
// once-per-run work of the first successes, with the notification other subsystems subscribe to.
// One per shell, in its store of managed values, made at first use; the program has one shell, so
// per shell is per run, and each test's fresh shell starts with none of it.
//
// Lock order: model_slot, then AppState's model_status (taken inside set_model_status); retrieval's
// locks (embed_model_slot, the chunk vectors, the vector cache location) only ever after
// model_slot. listeners_mu is taken alone.
#pragma once

#include <llama-cpp.h>

#include <mutex>
#include <vector>

#include "base/poison_mutex.h"
#include "bridge/shell.h"

namespace vestrion {

// Work that the first successful chat-model load of the run starts, on the loading thread.
using FirstLoadListener = void (*)(Shell& app);

struct ModelRuntime {
  // The loaded chat model, empty when none is loaded. Held by ensure_main_model for a whole
  // find-download-load, by a generation for the whole generation, and by update_model and
  // reload_model only while they free the model.
  PoisonMutex<llama_model_ptr> model_slot;

  // ensure_main_model's first success: the listeners, then the Env's fast exit.
  std::once_flag first_load;
  // run_model_load_job's first success: the update check.
  std::once_flag first_load_job;

  // Held by update_model for its whole download and swap, so two updates never share the staged
  // file. Taken before model_slot, never while holding it.
  std::mutex update_mu;

  std::mutex listeners_mu;
  std::vector<FirstLoadListener> first_load_listeners;  // guarded by listeners_mu
};

// The shell's ModelRuntime, made at the first call. Thread-safe.
ModelRuntime& model_runtime(Shell& app);

// The shell's model_slot. Thread-safe.
inline PoisonMutex<llama_model_ptr>& model_slot(Shell& app) { return model_runtime(app).model_slot; }

// The notification the models layer offers: listener runs once, after the first successful
// chat-model load of the run, in the order of subscription. Subscribe during start-up, before the
// model-load job starts (the composition root does). Thread-safe.
void on_first_chat_model_load(Shell& app, FirstLoadListener listener);

}  // namespace vestrion
