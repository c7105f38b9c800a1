#include "chat/query_rewrite.h"

#include "chat/llama_steps.h"
#include "chat/streaming_decoder.h"

namespace vestrion {

std::string rewrite_prompt(std::string_view message, const PromptTexts& texts) {
  std::string prompt = "<|im_start|>system\n";
  append_trimmed_text(prompt, texts.rewrite_system);
  prompt.append("\n<|im_end|>\n<|im_start|>user\n").append(message).append("<|im_end|>\n").append(kAssistantPrefix);
  return prompt;
}

std::optional<std::string> rewrite_search_query(llama_model* model, std::string_view message,
                                                const PromptTexts& texts) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  auto tokens = tokenize_prompt(vocab, rewrite_prompt(message, texts));
  if (!tokens) return std::nullopt;
  const auto n = static_cast<uint32_t>(tokens->size());
  const uint32_t size = n + kRewriteContextMargin;
  llama_context_ptr ctx = new_context(model, size);
  if (!ctx) return std::nullopt;
  Batch batch(static_cast<int32_t>(size));
  if (!decode_prompt(ctx.get(), batch, *tokens)) return std::nullopt;
  llama_sampler_ptr greedy(llama_sampler_init_greedy());

  StreamingDecoder decoder;
  std::string query;
  for (uint32_t i = 0; i < kRewriteMaxTokens; ++i) {
    const int32_t idx = i == 0 ? static_cast<int32_t>(n) - 1 : 0;
    const llama_token token = llama_sampler_sample(greedy.get(), ctx.get(), idx);
    if (llama_vocab_is_eog(vocab, token)) break;
    // A token without a piece adds nothing, but the pass goes on past it.
    if (auto bytes = token_bytes(vocab, token)) query += decoder.decode(*bytes);
    batch.clear();
    if (!batch.add(token, static_cast<int32_t>(n + i), true)) return std::nullopt;
    if (!decode(ctx.get(), batch)) return std::nullopt;
  }
  return query;
}

}  // namespace vestrion
