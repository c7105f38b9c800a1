// The prompt of one generation in the ChatML turn layout: a system turn written by the core (the
// chosen assistant's text, the general rules, retrieved passages, the user's profile), the
// conversation less its "system" messages, and an opened assistant turn with an empty reasoning
// block. The tokeniser reads the markers in it as special tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stored_text.h"
#include "chat/chat_message.h"
#include "chat/user_profile.h"

namespace vestrion {

inline constexpr std::string_view kAssistantPrefix = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
// Joins the retrieved passages into the context block.
inline constexpr std::string_view kContextSeparator = "\n\n---\n\n";

enum class AssistantKind { Default, Plan, Budget, Literacy };

// "plan", "budget", "literacy" exactly; anything else, and no id, is Default.
AssistantKind assistant_kind(const std::optional<std::string>& assistant_id);

// The eight built-in prompt texts, kept scrambled and turned into text only while they are used.
struct PromptTexts {
  StoredText assistant_default;
  StoredText assistant_plan;
  StoredText assistant_budget;
  StoredText assistant_literacy;
  StoredText general_rules;
  StoredText context_header;
  StoredText profile_header;
  StoredText rewrite_system;

  StoredText assistant(AssistantKind kind) const;
};

// The texts compiled into the program.
const PromptTexts& builtin_prompt_texts();

// The prompt, byte for byte; never fails. `context` is the passages already joined with
// kContextSeparator (absent when retrieval gave none); `profile` is already sanitised.
// Thread-safe; keeps nothing between calls.
std::string build_chat_prompt(const std::vector<ChatMessage>& messages, const std::optional<std::string>& assistant_id,
                              const std::optional<std::string>& context, const std::optional<UserProfile>& profile,
                              const PromptTexts& texts = builtin_prompt_texts());

// A stored text as the prompts use it: descrambled and trimmed of White_Space, appended to out.
void append_trimmed_text(std::string& out, StoredText text);

}  // namespace vestrion
