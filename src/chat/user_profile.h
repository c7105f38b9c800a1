// The user's profile (name, financial goal, financial situation) as the prompt uses it: read anew
// from profile.json at every generation and cleaned so that it can neither open a chat turn nor
// grow without bound.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/shell.h"

namespace vestrion {

struct UserProfile {
  std::string fullName;
  std::string goal;
  std::string situation;

  bool operator==(const UserProfile&) const = default;
};

// The profile of profile.json, each field cleaned by sanitize_profile_field; nullopt when the path
// cannot be resolved, the file is missing, unreadable, not UTF-8 or not a strict profile record
// ({"fullName","goal","situation"} strings, or an array of at most three), or when every cleaned
// field is empty. Never reports an error. Thread-safe; takes no lock.
std::optional<UserProfile> read_user_profile(Shell& app);

// The profile in the text of a profile.json, as read_user_profile takes it: nullopt when the text
// is not valid UTF-8 or not a strict profile record, or when every cleaned field is empty.
std::optional<UserProfile> parse_user_profile(std::string_view text);

// Control characters (U+0000..U+001F, U+007F..U+009F) and then chat markers become spaces, runs of
// White_Space one space (none at the ends), and the text is cut to its first 256 scalar values.
// REQUIRES: text is valid UTF-8.
std::string sanitize_profile_field(std::string_view text);

}  // namespace vestrion
