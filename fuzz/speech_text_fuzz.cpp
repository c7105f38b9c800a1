// libFuzzer target: a reply's text cleaned for speaking (the reply comes from the model, which
// the user's own words steer), over any bytes made valid UTF-8 as the reply is. The result is
// valid UTF-8, at most 6000 characters, with no separator but single inner spaces, and cleaning it
// again changes nothing. Also checks the lossy UTF-8 form that makes the input: valid text passes
// unchanged, anything else comes out valid.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "speech/speech_text.h"

namespace {

using vestrion::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = vestrion::fuzz::as_text(data, size);
  const std::string text = vestrion::utf8_lossy(bytes);
  check(vestrion::is_valid_utf8(text), "the lossy form is valid UTF-8");
  check(!vestrion::is_valid_utf8(bytes) || text == bytes, "valid UTF-8 passes the lossy form unchanged");

  const std::string clean = vestrion::clean_text_for_speech(text);
  check(vestrion::is_valid_utf8(clean), "cleaned text is valid UTF-8");
  size_t characters = 0;
  bool after_space = true;  // no space at the start
  for (size_t i = 0; i < clean.size(); ++characters) {
    const char32_t c = vestrion::next_scalar(clean, i);
    check(c == U' ' || !vestrion::is_speech_separator(c), "no separator but the space is left");
    check(c != U' ' || !after_space, "spaces are single and inner");
    after_space = c == U' ';
  }
  check(clean.empty() || !after_space, "no space at the end");
  check(characters <= vestrion::kSpeechTextLimit, "at most the examined characters are left");
  check(vestrion::clean_text_for_speech(clean) == clean, "cleaning twice changes nothing");
  return 0;
}
