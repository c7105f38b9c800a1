// The chat model rewrites the last user message into a short search query, which joins the
// retrieval queries beside the message itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <llama.h>

#include "base/stop_check.h"
#include "chat/chat_prompt.h"

namespace vestrion {

inline constexpr uint32_t kRewriteContextMargin = 80;
inline constexpr uint32_t kRewriteMaxTokens = 64;

// The rewrite pass's prompt: the trimmed rewrite instruction as the system turn, then the message
// unchanged as the user turn, then the opened assistant turn.
std::string rewrite_prompt(std::string_view message, const PromptTexts& texts);

// One short greedy generation in a context of its own: the generated text (possibly empty), or
// nullopt when any step fails (a NUL in the message among them, a prompt longer than the model's
// training context) or when `stopped` says so (checked between the prompt's decode steps, inside
// each decode and before every token). `before_decode`, when given, is called right before each
// decode. Keeps nothing. REQUIRES: caller holds model_slot with `model` loaded; llama backend
// initialised.
std::optional<std::string> rewrite_search_query(llama_model* model, std::string_view message,
                                                const PromptTexts& texts, const StopCheck& stopped = {},
                                                const std::function<void()>& before_decode = {});

}  // namespace vestrion
