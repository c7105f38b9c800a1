// libFuzzer target: profile.json as the prompt reads it (the strict profile record, each field
// cleaned by sanitize_profile_field), and the cleaning alone over any text. No crash; a cleaned
// field is valid UTF-8 of at most 256 characters, holds no chat marker and no White_Space but single
// inner spaces (and one at the end only where the cut fell behind it), and cleaning it again changes
// nothing but that last space; an accepted profile written out again reads back as its fields
// cleaned again.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "chat/user_profile.h"
#include "fuzz_support.h"

namespace {

using vestrion::fuzz::check;

void check_clean(const std::string& field) {
  check(vestrion::is_valid_utf8(field), "a cleaned field is valid UTF-8");
  for (std::string_view marker : {"<|", "|>", "<think>", "</think>"}) {
    check(field.find(marker) == std::string::npos, "a cleaned field holds no chat marker");
  }
  size_t characters = 0;
  bool after_space = true;  // none at the start
  for (size_t i = 0; i < field.size(); ++characters) {
    const char32_t c = vestrion::next_scalar(field, i);
    check(c == U' ' || !vestrion::is_white_space(c), "no White_Space but the space is left");
    check(c != U' ' || !after_space, "spaces are single and inner");
    after_space = c == U' ';
  }
  check(characters <= 256, "a cleaned field has at most 256 characters");
  // The cut at 256 characters may fall right behind a joining space, which then stays.
  const bool cut_behind_space = !field.empty() && after_space;
  check(!cut_behind_space || characters == 256, "a space at the end only where the cut fell");
  const std::string again = vestrion::sanitize_profile_field(field);
  check(again == (cut_behind_space ? field.substr(0, field.size() - 1) : field),
        "cleaning twice changes nothing but a space the cut left at the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vestrion::fuzz::as_text(data, size);
  check_clean(vestrion::sanitize_profile_field(vestrion::utf8_lossy(text)));

  const auto profile = vestrion::parse_user_profile(text);
  if (!profile) return 0;
  check_clean(profile->fullName);
  check_clean(profile->goal);
  check_clean(profile->situation);
  const nlohmann::json written{
      {"fullName", profile->fullName}, {"goal", profile->goal}, {"situation", profile->situation}};
  // Read back, each field is cleaned once more, which drops only a space the cut left at the end.
  const vestrion::UserProfile again{vestrion::sanitize_profile_field(profile->fullName),
                                    vestrion::sanitize_profile_field(profile->goal),
                                    vestrion::sanitize_profile_field(profile->situation)};
  check(vestrion::parse_user_profile(written.dump()) == again, "an accepted profile reads back from its object form");
  return 0;
}
