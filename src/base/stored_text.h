// Texts the program carries inside itself (prompt texts, knowledge-base documents) are kept only in
// scrambled form and turned into plain text at the moment of use. The scrambling keeps the length:
// a block has exactly as many bytes as its plain text. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestrion {

// One scrambled block in the program's read-only data.
struct StoredText {
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
};

// The block's plain text; malformed UTF-8 becomes U+FFFD. Never fails. Nothing is cached: the
// caller drops the text as soon as it has used it.
std::string descramble_text(StoredText block);

// XORs bytes with the keystream in place. Applying it twice gives the bytes back; the build tool
// scrambles with it and descramble_text undoes it.
void apply_text_keystream(std::string& bytes);

}  // namespace vestrion
