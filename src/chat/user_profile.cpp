#include "chat/user_profile.h"

#include "base/unicode_text.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "documents/documents.h"

namespace vestrion {
namespace {

constexpr StrictField kProfileFields[] = {{"fullName"}, {"goal"}, {"situation"}};
constexpr StrictRecord kProfile{kProfileFields, 0, 3};

// In this order: the longer markers go first so that "<|" and "|>" only catch what is left.
constexpr std::string_view kMarkers[] = {"<|im_start|>", "<|im_end|>", "<think>", "</think>", "<|", "|>"};
constexpr std::size_t kFieldScalars = 256;

// Every occurrence, left to right without overlap, becomes one space, so the text on either side
// of a removed marker cannot join into a new one.
std::string replace_with_space(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(marker, from)) != std::string_view::npos; from = at + marker.size()) {
    out.append(text.substr(from, at - from));
    out += ' ';
  }
  out.append(text.substr(from));
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Every control character (NUL among them, which the tokenizer refuses) becomes one space, before
// the markers go, so that neither can join the text around it into a marker.
std::string controls_as_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar(text, i);
    if (is_control(c)) {
      out += ' ';
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

std::string sanitize_profile_field(std::string_view text) {
  std::string cleaned = controls_as_spaces(text);
  for (std::string_view marker : kMarkers) cleaned = replace_with_space(cleaned, marker);
  std::string joined;
  joined.reserve(cleaned.size());
  for (std::string_view word : split_white_space(cleaned)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  return std::string(first_scalars(joined, kFieldScalars));
}

std::optional<UserProfile> read_user_profile(Shell& app) {
  auto path = profile_path(app);
  if (!path) return std::nullopt;
  auto text = read_document(*path);
  if (!text) return std::nullopt;
  return parse_user_profile(*text);
}

std::optional<UserProfile> parse_user_profile(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto fields = read_strict_record(text, kProfile);
  if (!fields) return std::nullopt;
  auto field = [&](std::size_t i) { return (*fields)[i] ? sanitize_profile_field(*(*fields)[i]) : std::string(); };
  UserProfile profile{field(0), field(1), field(2)};
  if (profile.fullName.empty() && profile.goal.empty() && profile.situation.empty()) return std::nullopt;
  return profile;
}

}  // namespace vestrion
