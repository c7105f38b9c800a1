// The llama.cpp steps that the generation and the query rewrite share, each with the error texts
// the page receives. REQUIRES for all: caller holds model_slot with a model loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <llama-cpp.h>

#include "base/result.h"

namespace vestrion {

inline constexpr const char* kNullContext = "null reference from llama.cpp";

// The text's tokens: nothing added, chat markers read as their special tokens. Errors:
// "nul byte found in provided data at position: {}", "out of range integral type conversion
// attempted" (a text over 2,147,483,647 bytes).
Result<std::vector<llama_token>> tokenize_prompt(const llama_vocab* vocab, std::string_view text);

// A fresh context with n_ctx and n_batch both `size`, every other parameter llama.cpp's default;
// null when llama.cpp cannot make it.
llama_context_ptr new_context(llama_model* model, uint32_t size);

// A batch for one sequence that owns its arrays and knows its capacity.
class Batch {
 public:
  explicit Batch(int32_t capacity);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void clear() { batch_.n_tokens = 0; }
  // Adds the token at pos of sequence 0; "Insufficient Space of {capacity}" when it is full.
  Status add(llama_token token, int32_t pos, bool logits);
  const llama_batch& get() const { return batch_; }

 private:
  llama_batch batch_;
  int32_t capacity_;
};

// Runs the batch. Errors: "Decode Error 1: NoKvCacheSlot", "Decode Error -1: n_tokens == 0",
// "Decode Error {r}: unknown".
Status decode(llama_context* ctx, const Batch& batch);

// The prompt's tokens at positions 0.., logits for the last one only, decoded in one call.
Status decode_prompt(llama_context* ctx, Batch& batch, const std::vector<llama_token>& tokens);

// The token's bytes, special tokens rendered as their text. Errors: "Unknown Token Type" (no
// bytes), "Insufficient Buffer Space {n}".
Result<std::string> token_bytes(const llama_vocab* vocab, llama_token token);

}  // namespace vestrion
