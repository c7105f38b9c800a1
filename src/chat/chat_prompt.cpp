/*
 * Assembles the ChatML prompt: a system turn from descrambled, trimmed stored texts plus optional
 * retrieved context and profile lines, then one turn per non-system message, then the opened
 * assistant turn. The assistant text comes from mapping the id to an AssistantKind and that kind
 * to one of the PromptTexts.
 */
#include "chat/chat_prompt.h"

#include "base/unicode_text.h"

namespace vestrion {
namespace {

constexpr std::string_view kSystemOpener = "<|im_start|>system\n";
constexpr std::string_view kTurnOpener = "<|im_start|>";
constexpr std::string_view kTurnCloser = "<|im_end|>\n";
constexpr std::string_view kNameLabel = "Имя: ";
constexpr std::string_view kGoalLabel = "Финансовая цель: ";
constexpr std::string_view kSituationLabel = "Финансовая ситуация: ";

void append_line(std::string& out, std::string_view label, const std::string& value) {
  // An empty profile field leaves no line, not even its label.
  if (value.empty()) return;
  out.append(label).append(value) += '\n';
}

}  // namespace

AssistantKind assistant_kind(const std::optional<std::string>& assistant_id) {
  if (!assistant_id) return AssistantKind::Default;
  if (*assistant_id == "plan") return AssistantKind::Plan;
  if (*assistant_id == "budget") return AssistantKind::Budget;
  if (*assistant_id == "literacy") return AssistantKind::Literacy;
  return AssistantKind::Default;
}

StoredText PromptTexts::assistant(AssistantKind kind) const {
  switch (kind) {
    case AssistantKind::Plan: return assistant_plan;
    case AssistantKind::Budget: return assistant_budget;
    case AssistantKind::Literacy: return assistant_literacy;
    case AssistantKind::Default: break;
  }
  // Default, and any value outside the enum, gets the default text.
  return assistant_default;
}

void append_trimmed_text(std::string& out, StoredText text) {
  // The plain copy lives only for this append.
  const std::string plain = descramble_text(text);
  out.append(trim_white_space(plain));
}

std::string build_chat_prompt(const std::vector<ChatMessage>& messages, const std::optional<std::string>& assistant_id,
                              const std::optional<std::string>& context, const std::optional<UserProfile>& profile,
                              const PromptTexts& texts) {
  std::string prompt(kSystemOpener);
  append_trimmed_text(prompt, texts.assistant(assistant_kind(assistant_id)));
  prompt += '\n';
  append_trimmed_text(prompt, texts.general_rules);
  prompt += '\n';
  if (context) {
    append_trimmed_text(prompt, texts.context_header);
    // The context block is the header, a blank line, the joined passages and a newline, all inside
    // the system turn.
    prompt.append("\n\n").append(*context) += '\n';
  }
  if (profile) {
    append_trimmed_text(prompt, texts.profile_header);
    prompt += '\n';
    append_line(prompt, kNameLabel, profile->fullName);
    append_line(prompt, kGoalLabel, profile->goal);
    append_line(prompt, kSituationLabel, profile->situation);
  }
  // The system turn closes here; a lone user message "Hi" then adds
  // "<|im_start|>user\nHi<|im_end|>\n" before kAssistantPrefix.
  prompt.append(kTurnCloser);
  for (const ChatMessage& message : messages) {
    // The page's system messages are dropped, since the system turn is the core's own; any other
    // role text is written unchanged as the turn's name.
    if (message.role == "system") continue;
    prompt.append(kTurnOpener).append(message.role).append("\n").append(message.content).append(kTurnCloser);
  }
  prompt.append(kAssistantPrefix);
  return prompt;
}

}  // namespace vestrion
