/*
 * Classifies and walks UTF-8 text by scalar value. next_scalar decodes one sequence and advances a
 * byte index, and trimming, splitting and prefix cutting step with it, so every view they return
 * starts and ends on a sequence boundary.
 */
#include "base/unicode_text.h"

namespace vestrion {

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  // The lead byte gives the number of continuation bytes, and 0x3F >> extra gives its payload
  // mask; for C3 A9, extra is 1, c starts at 0x03 and ends as (0x03 << 6) | 0x29 = 0xE9.
  int extra = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = b & (0x3F >> extra);
  for (; extra > 0 && i < s.size(); --extra) c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_scalar(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    // end follows the byte after the last scalar that is not white space, so trailing white space
    // is left out; when every scalar is white, begin reaches the size and the view is empty.
    if (!is_white_space(next_scalar(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (is_white_space(next_scalar(s, i))) {
      if (at > start) pieces.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (s.size() > start) pieces.push_back(s.substr(start));
  return pieces;
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), which gives one per sequence; C3
  // A9 counts as 1.
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) next_scalar(s, i);
  return s.substr(0, i);
}

}  // namespace vestrion
