/*
 * Tokenizes text through llama_tokenize, calling it a second time at the size llama.cpp reports
 * when the first buffer was too small.
 */
#include "models/llama_tokenize.h"

#include <limits>

namespace vestrion {

std::optional<std::vector<llama_token>> tokenize_text(const llama_vocab* vocab, std::string_view text,
                                                      std::size_t first_guess) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  const auto length = static_cast<int32_t>(text.size());
  std::vector<llama_token> tokens(first_guess);
  int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()),
                             /*add_special=*/false, /*parse_special=*/true);
  // A negative n is minus the needed count: first_guess 8 for a 20-token text gives -20, and the
  // buffer grows to 20. INT32_MIN has no positive int32_t counterpart, so it counts as failure.
  if (n < 0 && n != std::numeric_limits<int32_t>::min()) {
    // Enlarged once, to the count llama.cpp reported.
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), false, true);
  }
  // Also catches a second call that still fails.
  if (n < 0) return std::nullopt;
  // Shrinks to the tokens actually written.
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

}  // namespace vestrion
