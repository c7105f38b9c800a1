// llama.cpp's tokenizer as the chat model and the embedding model both call it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <llama.h>

namespace vestrion {

// The text's tokens: nothing added, special markers read as their special tokens. The first call
// has room for first_guess tokens; when that was too small, one more call gets the count llama.cpp
// reported. nullopt when the tokenizer fails or the text is over 2,147,483,647 bytes.
// REQUIRES: text holds no NUL (llama.cpp takes a length, but its tokenizer stops reading at a NUL).
std::optional<std::vector<llama_token>> tokenize_text(const llama_vocab* vocab, std::string_view text,
                                                      std::size_t first_guess);

}  // namespace vestrion
