// Texts into unit vectors with the embedding model in embed_model_slot. A search query is given
// the prefix "query: ", a knowledge-base passage "passage: ". Every failure gives no vector.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/stop_check.h"
#include "rag/rag_state.h"

namespace vestrion {

inline constexpr std::string_view kQueryPrefix = "query: ";
inline constexpr std::string_view kPassagePrefix = "passage: ";
inline constexpr int32_t kMaxEmbedTokens = 512;

// True when the slot holds a model; false when it is empty or poisoned, or when `stopped` says so
// first. Waits while the setup loads the model.
bool embed_model_loaded(RagState& state, const StopCheck& stopped = {});

// The prefixed text's first 512 tokens (special-token spellings read as those tokens), decoded in
// a context of its own with mean pooling, then l2_normalize'd. Holds embed_model_slot for the whole
// call, so embeddings never run in parallel. Nothing once `stopped` says so, while it waits for the
// slot or inside the decode. Blocking; takes no other lock.
std::optional<std::vector<float>> embed_text(RagState& state, std::string_view text, bool is_query,
                                             const StopCheck& stopped = {});

// Scales v to Euclidean length 1; an empty, all-zero or not-a-number vector is left unchanged.
void l2_normalize(std::vector<float>& v);

}  // namespace vestrion
