#include "chat/llama_steps.h"

#include <algorithm>

#include "models/llama_tokenize.h"

namespace vestrion {
namespace {

constexpr int32_t kFirstPieceBuffer = 8;

// llama.cpp's abort callback: asked between the operations of a decode.
bool stop_requested(void* data) { return (*static_cast<const StopCheck*>(data))(); }

}  // namespace

Result<std::vector<llama_token>> tokenize_prompt(const llama_vocab* vocab, std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return err("nul byte found in provided data at position: " + std::to_string(nul));
  auto tokens = tokenize_text(vocab, text, std::max<size_t>(8, text.size() / 2));
  if (!tokens) return err("out of range integral type conversion attempted");
  return std::move(*tokens);
}

ComputeContext new_context(llama_model* model, uint32_t n_ctx, const StopCheck* stopped) {
  llama_context_params params = compute_context_params(model);
  params.n_ctx = n_ctx;
  params.n_batch = std::min(n_ctx, kDecodeBatch);
  // Every decode here asks for the logits of one token (the prompt's last, then each new one), so
  // the compute reservation need not hold a full batch of vocabulary-wide rows: for a 150k-token
  // vocabulary that is 300 MiB at a batch of 512, more than the rest of the graph.
  params.n_outputs_max = 1;
  if (stopped && *stopped) {
    params.abort_callback = &stop_requested;
    params.abort_callback_data = const_cast<StopCheck*>(stopped);
  }
  ComputeContext made;
  made.context.reset(llama_init_from_model(model, params));
  // With more than one thread, a pool of the context's own instead of ggml's threads, started and
  // joined at every decode: chat_bench's paired rounds gave 4-30 % more tokens per second on two
  // busy cores (chat.threadpool).
  if (made.context && params.n_threads > 1) {
    made.pool = std::make_unique<ComputePool>(params.n_threads);
    made.pool->attach(made.get());
  }
  return made;
}

Batch::Batch(int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}

Batch::~Batch() { llama_batch_free(batch_); }

Status Batch::add(llama_token token, int32_t pos, bool logits) {
  if (batch_.n_tokens >= capacity_) return err("Insufficient Space of " + std::to_string(capacity_));
  const int32_t i = batch_.n_tokens++;
  batch_.token[i] = token;
  batch_.pos[i] = pos;
  batch_.n_seq_id[i] = 1;
  batch_.seq_id[i][0] = 0;
  batch_.logits[i] = logits;
  return {};
}

Status decode(llama_context* ctx, const Batch& batch) {
  const int32_t r = llama_decode(ctx, batch.get());
  switch (r) {
    case 0: return {};
    case 1: return err("Decode Error 1: NoKvCacheSlot");
    case -1: return err("Decode Error -1: n_tokens == 0");
    default: return err("Decode Error " + std::to_string(r) + ": unknown");
  }
}

Result<Progress> decode_prompt(llama_context* ctx, Batch& batch, const std::vector<llama_token>& tokens,
                               const StopCheck& stopped, const std::function<void()>& before_step) {
  // A call may take no more than the context's n_batch either.
  const size_t step = std::max<size_t>(std::min<size_t>(batch.capacity(), llama_n_batch(ctx)), 1);
  size_t i = 0;
  do {
    if (is_stopped(stopped)) return Progress::Stopped;
    batch.clear();
    const size_t end = std::min(tokens.size(), i + step);
    for (; i < end; ++i) {
      if (auto added = batch.add(tokens[i], static_cast<int32_t>(i), i + 1 == tokens.size()); !added)
        return Error{added.error()};
    }
    if (before_step) before_step();
    if (auto decoded = decode(ctx, batch); !decoded) {
      if (is_stopped(stopped)) return Progress::Stopped;
      return Error{decoded.error()};
    }
  } while (i < tokens.size());
  return Progress::Done;
}

Result<std::string> token_bytes(const llama_vocab* vocab, llama_token token) {
  std::string bytes(kFirstPieceBuffer, '\0');
  int32_t n = llama_token_to_piece(vocab, token, bytes.data(), kFirstPieceBuffer, 0, true);
  if (n < 0) {
    bytes.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
    n = llama_token_to_piece(vocab, token, bytes.data(), static_cast<int32_t>(bytes.size()), 0, true);
    if (n < 0) return err("Insufficient Buffer Space " + std::to_string(n));
  }
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

}  // namespace vestrion
