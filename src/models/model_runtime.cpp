#include "models/model_runtime.h"

#include <memory>

namespace vestrion {

ModelRuntime& model_runtime(Shell& app) {
  if (auto* runtime = app.store().try_get<ModelRuntime>()) return *runtime;
  // Of two threads that get here at once, the store keeps the first registration.
  app.store().manage(std::make_shared<ModelRuntime>());
  return *app.store().try_get<ModelRuntime>();
}

void on_first_chat_model_load(Shell& app, FirstLoadListener listener) {
  ModelRuntime& runtime = model_runtime(app);
  std::lock_guard lock(runtime.listeners_mu);
  runtime.first_load_listeners.push_back(listener);
}

}  // namespace vestrion
