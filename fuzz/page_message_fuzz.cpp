// libFuzzer target: a message from the page (or a line of the headless driver), read as both front
// ends read it: parsed with its nesting bounded, then turned into a command request, whose arguments
// the command rows read as texts, numbers or optional values. Nothing may throw or crash; nothing
// accepted nests deeper than the bound, and whatever parses within it is accepted; the request
// carries the message's command name, a "bytes" payload is exactly the Base64 decoding of its text,
// and decoding never gives more than three bytes for every four characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bounded_json.h"
#include "bridge/arg_reader.h"
#include "bridge/page_message.h"
#include "fuzz_support.h"

namespace {

using vestrion::json;
using vestrion::fuzz::check;

// Arrays and objects inside each other, counting the value itself. Recursive, which is safe up to
// the depth libFuzzer's inputs reach (a few thousand levels).
size_t depth(const json& value) {
  if (!value.is_structured()) return 0;
  size_t inner = 0;
  for (const json& element : value) inner = std::max(inner, depth(element));
  return inner + 1;
}

void read_arguments(const json& payload) {
  if (!payload.is_object()) return;
  for (const auto& [key, value] : payload.items()) {
    const auto text = vestrion::ArgReader<std::string>::read(value);
    check(text.ok() == value.is_string(), "a text argument is read exactly when it is a string");
    vestrion::ArgReader<uint32_t>::read(value);
    vestrion::ArgReader<std::optional<std::string>>::read(value);
    vestrion::ArgReader<std::optional<uint32_t>>::read(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vestrion::fuzz::as_text(data, size);
  check(vestrion::base64_decode(text).size() <= size / 4 * 3 + 2, "Base64 never grows the data");

  const auto parsed = vestrion::parse_page_message(text);
  const json plain = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed) {
    check(plain.is_discarded() || depth(plain) > vestrion::kMaxJsonDepth, "only malformed or too deep text is refused");
    return 0;
  }
  check(depth(*parsed) <= vestrion::kMaxJsonDepth && *parsed == plain, "accepted text reads as plain JSON, within the bound");
  json message = *parsed;
  const json original = message;
  auto request = vestrion::read_page_message(std::move(message), nullptr);
  const bool is_request = original.is_object() && original.contains("cmd") && original["cmd"].is_string();
  check(request.has_value() == is_request, "a message is a request exactly when it has a string cmd");
  if (!request) return 0;
  check(request->cmd == original["cmd"].get<std::string>(), "the request carries the message's command");
  if (original.contains("bytes") && original["bytes"].is_string()) {
    const auto* bytes = std::get_if<std::vector<uint8_t>>(&request->payload);
    check(bytes && *bytes == vestrion::base64_decode(original["bytes"].get<std::string>()),
          "a bytes payload is the decoding of the message's text");
  } else {
    const auto* payload = std::get_if<json>(&request->payload);
    check(payload && *payload == (original.contains("args") ? original["args"] : json(nullptr)),
          "a JSON payload is the message's args");
    read_arguments(*payload);
  }
  return 0;
}
