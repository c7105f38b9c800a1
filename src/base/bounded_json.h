// JSON from outside the process (a page's message, a driver's line, a downloaded or stored
// document) is read with a bound on its nesting. nlohmann's parser and destructor are iterative,
// but copying, comparing and printing a value recurse once per level: a value 100,000 levels deep
// would overflow the stack wherever it is next copied or printed. No document or message of the
// program comes near the bound, so a deeper text is simply unreadable. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vestrion {

// The most arrays and objects one value of outside input may hold inside each other.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The text as one JSON value with only white space around it, or nullopt when it is not JSON or
// nests deeper than kMaxJsonDepth. Nothing below the bound is ever built.
template <class Json>
std::optional<Json> parse_bounded_json(std::string_view text) {
  bool too_deep = false;
  // The callback sees each container's start with the number of containers around it; refusing
  // it discards the container unbuilt, and the parser only counts its way through the rest.
  auto bound = [&too_deep](int depth, typename Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  Json value = Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace vestrion
