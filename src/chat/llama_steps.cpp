#include "chat/llama_steps.h"

#include <algorithm>
#include <limits>

namespace vestrion {
namespace {

constexpr int32_t kFirstPieceBuffer = 8;

}  // namespace

Result<std::vector<llama_token>> tokenize_prompt(const llama_vocab* vocab, std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return err("nul byte found in provided data at position: " + std::to_string(nul));
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return err("out of range integral type conversion attempted");
  const auto length = static_cast<int32_t>(text.size());
  std::vector<llama_token> tokens(std::max<size_t>(8, text.size() / 2));
  int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), false, true);
  if (n < 0 && n != std::numeric_limits<int32_t>::min()) {
    // Enlarged once, to the count llama.cpp reported.
    tokens.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), false, true);
  }
  if (n < 0) return err("out of range integral type conversion attempted");
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

llama_context_ptr new_context(llama_model* model, uint32_t size) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = size;
  params.n_batch = size;
  return llama_context_ptr(llama_init_from_model(model, params));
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

Status decode_prompt(llama_context* ctx, Batch& batch, const std::vector<llama_token>& tokens) {
  batch.clear();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (auto added = batch.add(tokens[i], static_cast<int32_t>(i), i + 1 == tokens.size()); !added) return added;
  }
  return decode(ctx, batch);
}

Result<std::string> token_bytes(const llama_vocab* vocab, llama_token token) {
  std::string bytes(kFirstPieceBuffer, '\0');
  int32_t n = llama_token_to_piece(vocab, token, bytes.data(), kFirstPieceBuffer, 0, true);
  if (n < 0) {
    bytes.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
    n = llama_token_to_piece(vocab, token, bytes.data(), static_cast<int32_t>(bytes.size()), 0, true);
    if (n < 0) return err("Insufficient Buffer Space " + std::to_string(n));
  }
  if (n == 0) return err("Unknown Token Type");
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

}  // namespace vestrion
