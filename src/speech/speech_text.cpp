#include "speech/speech_text.h"

#include <algorithm>

#include "base/unicode_text.h"

namespace vestrion {
namespace {

// The delimiters are ASCII, and in UTF-8 an ASCII byte is always a whole character, so the link
// pass can work on bytes and still walk the text character by character.
std::string remove_links(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  // The first "]" after a "[" and the first ")" after a "(" only move forward as the walk does, so
  // each is found once: a text full of "[" without "]" costs one pass, not one pass per "[".
  std::size_t close_bracket = 0;
  std::size_t close_paren = 0;
  auto first_after = [&](char c, std::size_t from, std::size_t& cached) {
    if (cached != std::string_view::npos && cached < from) cached = text.find(c, from);
    return cached;
  };
  for (std::size_t i = 0; i < n;) {
    if (text[i] == '[' && i + 1 < n) {
      const std::size_t close = first_after(']', i + 1, close_bracket);
      if (close != std::string_view::npos && close + 2 < n && text[close + 1] == '(') {
        const std::size_t end = first_after(')', close + 2, close_paren);
        if (end != std::string_view::npos) {
          out.append(text.substr(i + 1, close - i - 1));
          i = end + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

std::string collapse_separators(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kSpeechTextLimit));
  bool in_run = false;
  std::size_t examined = 0;
  for (std::size_t i = 0; i < text.size() && examined < kSpeechTextLimit; ++examined) {
    const std::size_t start = i;
    const char32_t c = next_scalar(text, i);
    if (is_speech_separator(c)) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out.append(text.substr(start, i - start));
      in_run = false;
    }
  }
  return out;
}

}  // namespace

bool is_speech_separator(char32_t c) {
  switch (c) {
    case U' ': case U'#': case U'(': case U')': case U'*': case U'>': case U'[': case U']': case U'_': case U'|':
    case U'`':
      return true;
    default:
      return is_white_space(c);
  }
}

std::string clean_text_for_speech(std::string_view text) {
  const std::string without_links = remove_links(text);
  const std::string collapsed = collapse_separators(without_links);
  return std::string(trim_white_space(collapsed));
}

}  // namespace vestrion
