// The bodies of the `generate` (async) and `cancel_generation` (sync) commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_message.h"
#include "chat/generation.h"
#include "bridge/shell.h"

namespace vestrion {

// Runs on the blocking pool (the dispatcher's async row reads messages, maxTokens, seed and
// assistantId first): the worker's reply or error text. Any maxTokens is taken; the model's context
// bounds the reply.
Result<std::string> generate_command(Shell& app, GenerationTicket ticket, std::vector<ChatMessage> messages,
                                     uint32_t max_tokens, std::optional<uint32_t> seed,
                                     std::optional<std::string> assistant_id);

// Stops every generation whose call was accepted before this one; answers null at once. Runs on
// the window's thread; never waits.
Status cancel_generation(Shell& app);

}  // namespace vestrion
