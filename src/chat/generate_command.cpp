/*
 * Both commands are thin: generate packs its arguments into a GenerateRequest for run_generation
 * with the registered chat service, and cancel_generation asks the shared AppState to cancel
 * generations.
 */
#include "chat/generate_command.h"

#include "models/app_state.h"

namespace vestrion {

Result<std::string> generate_command(Shell& app, GenerationTicket ticket, std::vector<ChatMessage> messages,
                                     uint32_t max_tokens, std::optional<uint32_t> seed,
                                     std::optional<std::string> assistant_id) {
  const GenerateRequest request{std::move(messages), max_tokens, seed, std::move(assistant_id)};
  return run_generation(app, chat_service(app), request, ticket);
}

Status cancel_generation(Shell& app) {
  app_state(app).cancel_generations();
  return {};
}

}  // namespace vestrion
