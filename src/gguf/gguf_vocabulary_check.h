// The vocabulary as llama.cpp's tokenizers use it: present, no two tokens of one text, the byte
// tokens a tokenizer falls back to, tokens short enough for the trie tokenizers, a t5 charsmap
// whose every walk stays inside it, special token ids inside the vocabulary.
#pragma once

#include "gguf/gguf_format.h"

namespace vestrion::gguf {

// The first fault of the vocabulary that would end the process or hang a tokenisation. Sorts
// h.vocab.hashes.
Reason check_vocabulary(Header& h, const Meta& m);

}  // namespace vestrion::gguf
