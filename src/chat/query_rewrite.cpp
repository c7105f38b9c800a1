/*
 * Builds a chat-formatted prompt around the message, then runs one greedy pass in a context of its
 * own. The prompt is decoded first, then up to kRewriteMaxTokens tokens are sampled, each fed back
 * one at a time. Bytes pass through a StreamingDecoder so that split characters join up. Any
 * failure or stop gives nullopt rather than a partial query.
 */
#include "chat/query_rewrite.h"

#include <algorithm>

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
                                                const PromptTexts& texts, const StopCheck& stopped,
                                                const std::function<void()>& before_decode) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  auto tokens = tokenize_prompt(vocab, rewrite_prompt(message, texts));
  if (!tokens) return std::nullopt;
  const auto n = static_cast<uint32_t>(tokens->size());
  const uint32_t size = n + kRewriteContextMargin;
  // The context holds the prompt plus 80 positions: a 1000-token prompt needs 1080. A negative
  // training length counts as 0, which refuses every prompt.
  if (size > static_cast<uint32_t>(std::max(llama_model_n_ctx_train(model), 0))) return std::nullopt;
  ComputeContext ctx = new_context(model, size, &stopped);
  if (!ctx) return std::nullopt;
  // Holds a whole prompt step of up to kDecodeBatch tokens; later reused for single tokens.
  Batch batch(static_cast<int32_t>(std::min(size, kDecodeBatch)));
  auto decoded = decode_prompt(ctx.get(), batch, *tokens, stopped, before_decode);
  if (!decoded || *decoded == Progress::Stopped) return std::nullopt;
  llama_sampler_ptr greedy(llama_sampler_init_greedy());

  StreamingDecoder decoder;
  std::string query;
  for (uint32_t i = 0; i < kRewriteMaxTokens; ++i) {
    if (is_stopped(stopped)) return std::nullopt;
    // -1: the last logits of the last decode, the last prompt token's at first.
    const int32_t idx = i == 0 ? -1 : 0;
    const llama_token token = llama_sampler_sample(greedy.get(), ctx.get(), idx);
    if (llama_vocab_is_eog(vocab, token)) break;
    // A token without a piece adds nothing, but the pass goes on past it.
    if (auto bytes = token_bytes(vocab, token)) query += decoder.decode(*bytes);
    batch.clear();
    // Token i sits at position n + i, right after the prompt's last token at n - 1.
    if (!batch.add(token, static_cast<int32_t>(n + i), true)) return std::nullopt;
    if (before_decode) before_decode();
    if (!decode(ctx.get(), batch)) return std::nullopt;  // a stop that cut it short too
  }
  return query;
}

}  // namespace vestrion
