// The generation worker behind `generate`: one conversation in, one reply out, streamed to every
// page piece by piece as "generation-token" events while model_slot is held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <llama.h>

#include "chat/chat_message.h"
#include "chat/chat_service.h"
#include "chat/llama_steps.h"
#include "bridge/shell.h"
#include "bridge/command_row.h"

namespace vestrion {

inline constexpr const char* kGenerationTokenEvent = "generation-token";
inline constexpr const char* kModelUnloaded = "модель была выгружена во время генерации";
// The conversation's prompt leaves no room for a reply in the model's training context.
inline constexpr const char* kPromptTooLong =
    "вопрос вместе с историей разговора слишком длинный для модели — сократите его или начните новый разговор";

struct GenerateRequest {
  std::vector<ChatMessage> messages;
  uint32_t max_tokens = 0;
  std::optional<uint32_t> seed;
  std::optional<std::string> assistant_id;
};

// The stop requests counted when the call was accepted, on the window's thread. The generation
// stops once AppState::generation_cancels has moved past it.
struct GenerationTicket : TakenWhenAccepted {
  uint64_t cancels_seen = 0;
  static GenerationTicket take(Shell& app);
};

// The reply, or one error text (kModelUnloaded, kPoisonedLock, kPromptTooLong, ensure_main_model's
// own, the llama.cpp steps' of llama_steps.h, "llama backend not initialized"). Blocking: runs on the
// blocking pool; waits for model_slot and holds it for the whole generation. An exception escaping
// it leaves model_slot poisoned.
//
// A stop counted after the ticket ends the call in whatever phase it is (waiting for the model,
// the rewrite pass, retrieval, between the prompt's decode steps or inside one, the token loop):
// it resolves with the pieces sent so far, the empty text before the first. Only a model load or
// download that this call itself started runs to its end first.
//
// The context never outgrows the model's training context: a prompt that leaves fewer than 64
// positions of it is refused with kPromptTooLong before anything is decoded (the conversation is
// measured before the rewrite pass, the whole prompt again after retrieval), and the reply ends
// when the context is full, however large maxTokens is.
Result<std::string> run_generation(Shell& app, const ChatService& chat, const GenerateRequest& request,
                                   GenerationTicket ticket);

// The retrieval queries, in order: the last user message; the previous and the last joined by "\n"
// when there are two and the last has fewer than 60 scalar values; the rewrite of the last, trimmed,
// when it gives a non-empty text. No user message: none, and `rewrite` is not called.
std::vector<std::string> search_queries(const std::vector<ChatMessage>& messages,
                                        const std::function<std::optional<std::string>(const std::string&)>& rewrite);

// Room kept after the prompt: a prompt that leaves less of the model's context is refused.
inline constexpr uint32_t kContextMargin = 64;

// The most positions a generation's context may have: the model's training context length, or
// 2048 when the model reports none.
uint32_t context_limit(const llama_model* model);

// The context size for the call: max(2048, maxTokens + n_prompt + 64), summed without wrapping,
// but never more than `limit`.
uint32_t context_size(uint32_t max_tokens, uint64_t n_prompt, uint32_t limit);

// The token loop after the prompt decode: samples at most max_tokens tokens (each accepted into the
// chain once), stops at an end token, when the context is full, or when `cancelled` says so
// (checked before every token, and after a decode that failed: a stop may cut a decode short),
// hands every non-empty piece to `piece` before the token is decoded, and returns the reply, or an
// error text (the reply so far is then dropped). A token that renders to nothing adds nothing.
// Bytes of an unfinished character are dropped at the end.
struct TokenLoop {
  llama_context* ctx;
  Batch* batch;
  llama_sampler* chain;
  uint32_t max_tokens;
  uint32_t n_prompt;
  std::function<bool()> cancelled;
  std::function<void(const std::string&)> piece;
  std::function<void()> first_token{};  // may be empty
  uint32_t* sampled = nullptr;          // when given, receives the number of tokens sampled
};
Result<std::string> run_token_loop(const TokenLoop& loop);

}  // namespace vestrion
