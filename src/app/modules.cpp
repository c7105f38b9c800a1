#include "app/modules.h"

#include "base/no_destructor.h"
#include "chat/chat_module.h"
#include "chat/chat_service.h"
#include "models/llama_diagnostics.h"
#include "models/model_runtime.h"
#include "models/models_module.h"
#include "rag/embed_setup.h"
#include "rag/rag_module.h"
#include "rag/retrieval.h"
#include "shell/shell_module.h"
#include "speech/speech_module.h"

namespace vestrion {
namespace {

// Work that crosses subsystems, wired once every subsystem's state exists and before any job
// starts.
Status wire_subsystems(Shell& app) {
  // The first successful chat-model load of the run starts the embedding model's setup.
  on_first_chat_model_load(app, spawn_embed_task);
  // Generation grounds its prompt in the passages retrieval finds for its search queries. A chat
  // service made before this point would answer without them for the whole run.
  if (!register_chat_service(app, chat_dependencies(app))) return err("chat service registered before the wiring");
  return {};
}

Module composition_module() { return Module{"app", {}, {{StartupPhase::Wire, wire_subsystems}}}; }

}  // namespace

ChatDependencies chat_dependencies(Shell& app) {
  // The shell outlives its store, and so the chat service that keeps this.
  return ChatDependencies{
      .retrieve = [&app](const std::vector<std::string>& queries, const StopCheck& stopped) {
        return retrieve_context(app, queries, stopped);
      },
  };
}

const std::vector<Module>& app_modules() {
  // A subsystem plugs in with its folder and one line here.
  static const NoDestructor<std::vector<Module>> modules(std::vector<Module>{
      shell_module(),
      models_module(),
      rag_module(),
      chat_module(),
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
