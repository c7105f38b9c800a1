// Unicode helpers over UTF-8 text that several subsystems share: the White_Space property used for
// trimming and splitting, and counting or cutting text by scalar values (what the user sees as
// characters), never by bytes. Pure functions; thread-safe.
//
// REQUIRES: the input is valid UTF-8 (callers check or repair it with utf8_lossy first).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vestrion {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_white_space(char32_t c);

// The scalar value that starts at s[i]; i moves past it.
char32_t next_scalar(std::string_view s, std::size_t& i);

// Appends c in UTF-8.
void append_utf8(std::string& out, char32_t c);

// s without White_Space at either end.
std::string_view trim_white_space(std::string_view s);

// The pieces between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view s);

// Number of scalar values in s.
std::size_t count_scalars(std::string_view s);

// The first n scalar values of s (all of s when it is shorter).
std::string_view first_scalars(std::string_view s, std::size_t n);

}  // namespace vestrion
