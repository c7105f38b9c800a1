/*
 * Packs the two chat commands into a module that adds no start-up steps.
 */
#include "chat/chat_module.h"

#include "chat/generate_command.h"

namespace vestrion {

Module chat_module() {
  return Module{
      "chat",
      {
          async_command("generate", generate_command, "messages", "maxTokens", "seed", "assistantId"),
          sync_command("cancel_generation", cancel_generation),
      },
      {},
  };
}

}  // namespace vestrion
