#include "app/setup_app.h"

#include <memory>

#include "models/app_state.h"
#include "models/legacy_model.h"
#include "models/llama_backend.h"
#include "models/model_commands.h"

namespace vestrion {

Status setup_app(Shell& app) {
  if (auto backend = init_llama_backend(); !backend) return backend;
  app.store().manage(std::make_shared<AppState>());
  migrate_legacy_model(app);
  // The voice preload is started here, before the model load, once speech synthesis exists.
  return start_model_load_job(app);
}

}  // namespace vestrion
