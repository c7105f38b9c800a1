// libFuzzer target: the decoder that turns a reply's bytes, arriving token by token, into text.
// The first input byte cuts the rest into pieces of varying size, as tokens cut a reply. Whatever
// the bytes and the cut, every piece of output is valid UTF-8, and the text does not depend on
// where the bytes were cut: one call with all of them gives the same text as the pieces joined.
// Valid UTF-8 comes out unchanged (less a leading byte-order mark).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "chat/streaming_decoder.h"
#include "fuzz_support.h"

using vestrion::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned cut = data[0];
  const std::string_view bytes = vestrion::fuzz::as_text(data + 1, size - 1);

  vestrion::StreamingDecoder whole;
  const std::string at_once = whole.decode(bytes);
  check(vestrion::is_valid_utf8(at_once), "the text of all the bytes at once is valid UTF-8");
  if (vestrion::is_valid_utf8(bytes)) {
    const std::string_view text = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
    check(at_once == text, "UTF-8 text comes out unchanged, without its byte-order mark");
  }

  vestrion::StreamingDecoder pieces;
  std::string joined;
  for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
    // Piece lengths from 1 to 8 following the cut byte's bits; a length of 0 is first a call with
    // nothing (a token that adds no byte), then a piece of one byte.
    size_t length = (cut >> (i % 8)) % 9;
    if (length == 0) {
      const std::string nothing = pieces.decode({});
      check(vestrion::is_valid_utf8(nothing), "a call with no bytes gives valid UTF-8");
      joined += nothing;
      length = 1;
    }
    length = std::min(length, bytes.size() - at);
    const std::string text = pieces.decode(bytes.substr(at, length));
    check(vestrion::is_valid_utf8(text), "each piece's text is valid UTF-8");
    joined += text;
    at += length;
  }
  check(joined == at_once, "the text does not depend on how the bytes were cut");
  return 0;
}
