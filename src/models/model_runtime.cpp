/*
 * Finds or makes the shell's ModelRuntime in its store and appends first-load listeners under
 * listeners_mu.
 */
#include "models/model_runtime.h"

#include <memory>

namespace vestrion {

ModelRuntime& model_runtime(Shell& app) {
  return app.store().get_or_make<ModelRuntime>();
}

void on_first_chat_model_load(Shell& app, FirstLoadListener listener) {
  ModelRuntime& runtime = model_runtime(app);
  MutexLock lock(runtime.listeners_mu);
  runtime.first_load_listeners.push_back(listener);
}

}  // namespace vestrion
