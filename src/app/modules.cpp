#include "app/modules.h"

#include "base/no_destructor.h"
#include "models/llama_diagnostics.h"
#include "models/model_runtime.h"
#include "models/models_module.h"
#include "rag/embed_setup.h"
#include "rag/rag_module.h"
#include "shell/shell_module.h"
#include "speech/speech_module.h"

namespace vestrion {
namespace {

// Work that crosses subsystems, wired once every subsystem's state exists and before any job
// starts.
Status wire_subsystems(Shell& app) {
  // The first successful chat-model load of the run starts the embedding model's setup.
  on_first_chat_model_load(app, spawn_embed_task);
  return {};
}

Module composition_module() { return Module{"app", {}, {{StartupPhase::Wire, wire_subsystems}}}; }

}  // namespace

const std::vector<Module>& app_modules() {
  // A subsystem plugs in with its folder and one line here.
  static const NoDestructor<std::vector<Module>> modules(std::vector<Module>{
      shell_module(),
      models_module(),
      rag_module(),
      speech_module(),
      composition_module(),
  });
  return *modules;
}

void prepare_process() {
  configure_llama_diagnostics();
  prepare_speech_process();
}

}  // namespace vestrion
