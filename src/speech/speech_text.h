// Turning a reply written in Markdown into plain text for speaking. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestrion {

// At most this many characters (Unicode scalar values) of a text are examined for speech.
inline constexpr std::size_t kSpeechTextLimit = 6000;

// The speech separators: the space, # ( ) * > [ ] _ | ` and every White_Space character.
bool is_speech_separator(char32_t c);

// Three passes: links keep only their text ("[text](target)" -> "text"); of the first 6000
// characters after that, each run of speech separators becomes one space and the rest is dropped;
// then White_Space is trimmed at both ends. Every other character, U+0000 included, is kept.
// Never fails; the result may be empty. REQUIRES: text is valid UTF-8.
std::string clean_text_for_speech(std::string_view text);

}  // namespace vestrion
