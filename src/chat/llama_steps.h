// The llama.cpp steps that the generation and the query rewrite share, each with the error texts
// the page receives. REQUIRES for all: caller holds model_slot with a model loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <llama-cpp.h>

#include <memory>

#include "base/result.h"
#include "base/stop_check.h"
#include "models/compute_threads.h"

namespace vestrion {

inline constexpr const char* kNullContext = "null reference from llama.cpp";

// The text's tokens: nothing added, chat markers read as their special tokens. Errors:
// "nul byte found in provided data at position: {}", "out of range integral type conversion
// attempted" (a text over 2,147,483,647 bytes).
Result<std::vector<llama_token>> tokenize_prompt(const llama_vocab* vocab, std::string_view text);

// The most tokens one llama_decode call takes: a long prompt is decoded in steps of this size, so
// that the compute reservation stays that of a normal batch and a stop is seen between steps.
inline constexpr uint32_t kDecodeBatch = 512;

// A llama context with the thread pool it computes on; the context goes first.
struct ComputeContext {
  std::unique_ptr<ComputePool> pool;
  llama_context_ptr context;

  llama_context* get() const { return context.get(); }
  explicit operator bool() const { return context != nullptr; }
};

// A fresh context of n_ctx positions with n_batch min(n_ctx, kDecodeBatch), compute reserved for
// one output (logits) per decode, compute_threads() threads on a pool of its own, every other
// parameter llama.cpp's default; empty when llama.cpp
// cannot make it. With `stopped`, a decode in progress ends early once it says so (decode() then
// fails, and the caller looks at the check again); `stopped` must outlive the context.
ComputeContext new_context(llama_model* model, uint32_t n_ctx, const StopCheck* stopped = nullptr);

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
  int32_t capacity() const { return capacity_; }

 private:
  llama_batch batch_;
  int32_t capacity_;
};

// Runs the batch. Errors: "Decode Error 1: NoKvCacheSlot", "Decode Error -1: n_tokens == 0",
// "Decode Error {r}: unknown".
Status decode(llama_context* ctx, const Batch& batch);

// How a step that a stop can cut short ended.
enum class Progress { Done, Stopped };

// The prompt's tokens at positions 0.., logits for the last one only, decoded in calls of at most
// the batch's capacity and the context's n_batch. Stopped when `stopped` says so between two calls or cut one short; the
// context then holds part of the prompt. `before_step`, when given, is called right before each
// decode call.
Result<Progress> decode_prompt(llama_context* ctx, Batch& batch, const std::vector<llama_token>& tokens,
                               const StopCheck& stopped = {}, const std::function<void()>& before_step = {});

// The token's bytes, special tokens rendered as their text; empty for a token that renders to
// nothing (one of unknown or unused type). Error: "Insufficient Buffer Space {n}".
Result<std::string> token_bytes(const llama_vocab* vocab, llama_token token);

}  // namespace vestrion
