/*
 * embed_text holds the slot lock for the whole call. It prefixes and tokenizes the text, keeps at
 * most kMaxEmbedTokens tokens, and builds a fresh context of exactly that size with mean pooling.
 * It then decodes the tokens as one sequence, copies the pooled vector and normalizes it.
 * embed_model_loaded takes the same lock, so it waits while a load or an embedding holds the slot.
 */
#include "rag/embedding.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "models/compute_threads.h"
#include "models/llama_tokenize.h"

namespace vestrion {
namespace {

// Frees the batch on every return after llama_batch_init, including the early returns after a
// failed decode.
struct BatchDeleter {
  llama_batch batch;
  ~BatchDeleter() { llama_batch_free(batch); }
};

// The input's tokens, or nothing when the tokenizer fails or the text cannot be handed over.
std::optional<std::vector<llama_token>> tokenize(const llama_model* model, const std::string& input) {
  // llama.cpp takes a length, but its tokenizer stops reading at a NUL all the same.
  if (input.find('\0') != std::string::npos) return std::nullopt;
  return tokenize_text(llama_model_get_vocab(model), input, input.size() + 2);
}

}  // namespace

bool embed_model_loaded(RagState& state, const StopCheck& stopped) {
  PoisonGuard slot(state.embed_model_slot, std::defer_lock);
  // When the lock is not taken because of a stop, the slot is never read.
  return lock_unless_stopped(slot, stopped) && !slot.poisoned() && *slot != nullptr;
}

std::optional<std::vector<float>> embed_text(RagState& state, std::string_view text, bool is_query,
                                             const StopCheck& stopped) {
  PoisonGuard slot(state.embed_model_slot, std::defer_lock);
  if (!lock_unless_stopped(slot, stopped) || slot.poisoned() || *slot == nullptr) return std::nullopt;
  llama_model* model = slot->get();

  std::string input(is_query ? kQueryPrefix : kPassagePrefix);
  input.append(text);
  auto tokens = tokenize(model, input);
  if (!tokens || tokens->empty()) return std::nullopt;
  // For example, 700 tokens give n = 512 and the rest are dropped; 40 tokens give n = 40.
  const int32_t n = std::min(static_cast<int32_t>(tokens->size()), kMaxEmbedTokens);

  llama_context_params params = compute_context_params(model);
  params.n_ctx = static_cast<uint32_t>(n);
  params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  params.embeddings = true;
  if (stopped) {
    // The callback reaches `stopped` through a pointer; the context is destroyed before this
    // function returns, so the StopCheck outlives it.
    params.abort_callback = [](void* data) { return (*static_cast<const StopCheck*>(data))(); };
    params.abort_callback_data = const_cast<StopCheck*>(&stopped);
  }
  llama_context_ptr context(llama_init_from_model(model, params));
  if (!context) return std::nullopt;

  BatchDeleter owned{llama_batch_init(n, /*embd=*/0, /*n_seq_max=*/1)};
  llama_batch& batch = owned.batch;
  for (int32_t i = 0; i < n; ++i) {
    batch.token[i] = (*tokens)[static_cast<std::size_t>(i)];
    batch.pos[i] = i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    // Every position belongs to sequence 0, the one whose pooled embedding is read below, and
    // every position is marked for output.
    batch.logits[i] = 1;
  }
  batch.n_tokens = n;
#ifdef VESTRION_TEST_HOOKS
  // The counter rises before the decode, so a failed decode still counts.
  state.texts_embedded.fetch_add(1, std::memory_order_relaxed);
#endif
  if (llama_decode(context.get(), batch) != 0) return std::nullopt;

  const float* pooled = llama_get_embeddings_seq(context.get(), 0);
  if (pooled == nullptr) return std::nullopt;
  // The pooled vector holds the model's output width, which some models set apart from the width
  // of their hidden layers.
  const int32_t width = llama_model_n_embd_out(model);
  if (width <= 0) return std::nullopt;
  std::vector<float> vector(pooled, pooled + width);
  l2_normalize(vector);
  return vector;
}

void l2_normalize(std::vector<float>& v) {
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  // The negated test also catches NaN, since every comparison with NaN is false. For example, {3,
  // 4} gives a sum of 25 and a length of 5, which yields {0.6, 0.8}.
  if (!(sum > 0.0f)) return;
  const float length = std::sqrt(sum);
  for (float& x : v) x /= length;
}

}  // namespace vestrion
