// UTF-8 checks and the lossy form in which error texts show bytes that are not text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vestrion {

// Each invalid UTF-8 sequence (maximal ill-formed subpart) becomes U+FFFD; valid text is unchanged.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// "%XX" escapes (two hexadecimal digits) turned into their bytes; everything else, a "%" without two
// digits after it included, kept as it is.
std::string percent_decode(std::string_view text);

// A path as error texts show it, so that the text can travel to the page as a JSON string.
inline std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace vestrion
