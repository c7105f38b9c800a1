#include "chat/sampler_chain.h"

#include <algorithm>

namespace vestrion {
namespace {

constexpr int32_t kPenaltyLastN = 256;
constexpr float kPenaltyRepeat = 1.1f;
constexpr float kDryMultiplier = 0.8f;
constexpr float kDryBase = 1.75f;
constexpr int32_t kDryAllowedLength = 2;
constexpr int32_t kTopK = 40;
constexpr float kTopP = 0.95f;
constexpr float kTemperature = 0.7f;

}  // namespace

llama_sampler_ptr make_dry_sampler(const llama_model* model) {
  const char* breakers[] = {"\n"};
  // This llama.cpp has no training-context argument and clamps a window of -1 ("the whole
  // context") to 0, which switches DRY off; the training context length is that whole context.
  // A negative length (no valid model reports one) is taken as no window.
  const int32_t window = std::max(llama_model_n_ctx_train(model), 0);
  return llama_sampler_ptr(llama_sampler_init_dry(llama_model_get_vocab(model), kDryMultiplier, kDryBase,
                                                  kDryAllowedLength, window, breakers, 1));
}

llama_sampler_ptr build_sampler_chain(const llama_model* model, std::optional<uint32_t> seed) {
  const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  params.no_perf = false;
  llama_sampler_ptr chain(llama_sampler_chain_init(params));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(n_vocab, kPenaltyLastN, kPenaltyRepeat, 0.0f, 0.0f));
  llama_sampler_chain_add(chain.get(), make_dry_sampler(model).release());
  if (seed) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(kTopK));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(kTopP, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(kTemperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(*seed));
  } else {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  }
  return chain;
}

}  // namespace vestrion
