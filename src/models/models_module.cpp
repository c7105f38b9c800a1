#include "models/models_module.h"

#include <memory>

#include "models/app_state.h"
#include "models/chat_model_leftovers.h"
#include "models/legacy_model.h"
#include "models/llama_backend.h"
#include "models/model_commands.h"

namespace vestrion {
namespace {

// The backend first: a second start-up in one process fails here and registers nothing.
// An AppState that is already registered stays.
Status set_up_state(Shell& app) {
  if (auto backend = init_llama_backend(); !backend) return backend;
  app.store().manage(std::make_shared<AppState>());
  return {};
}

Status migrate(Shell& app) {
  migrate_legacy_model(app);
  // Before the voice preload and the load job start their downloads.
  remove_chat_model_leftovers(app);
  return {};
}

}  // namespace

Module models_module() {
  return Module{
      "models",
      {
          sync_command("update_model", update_model),
          sync_command("reload_model", reload_model),
          sync_command("get_model_status", get_model_status),
          sync_command("retry_model_load", retry_model_load),
          sync_command("get_model_update", get_model_update),
          sync_command("get_model_tier_state", get_model_tier_state),
      },
      {
          {StartupPhase::State, set_up_state},
          {StartupPhase::Migrate, migrate},
          {StartupPhase::Load, start_model_load_job},
      },
  };
}

}  // namespace vestrion
