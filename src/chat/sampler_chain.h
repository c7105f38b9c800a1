// The sampler chain that picks every token of one generation: a repetition penalty and DRY, then
// either top-k, top-p, temperature and a seeded draw (when the call gave a seed) or greedy.
#pragma once

#include <cstdint>
#include <optional>

#include <llama-cpp.h>

namespace vestrion {

// Owns its samplers. Its histories start empty; the caller accepts each generated token once
// (llama_sampler_sample does it). REQUIRES: caller holds model_slot.
llama_sampler_ptr build_sampler_chain(const llama_model* model, std::optional<uint32_t> seed);

// DRY over the whole training context of the model, with "\n" as the one sequence breaker.
llama_sampler_ptr make_dry_sampler(const llama_model* model);

}  // namespace vestrion
