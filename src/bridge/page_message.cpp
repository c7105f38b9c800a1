/*
 * Turns a page message's text into JSON under the nesting bound, then into an InvokeRequest whose
 * payload is either Base64-decoded bytes or the "args" value.
 */
#include "bridge/page_message.h"

#include <string>
#include <utility>

#include "base/bounded_json.h"

namespace vestrion {

std::optional<json> parse_page_message(std::string_view text) { return parse_bounded_json<json>(text); }

std::optional<InvokeRequest> read_page_message(json message, std::shared_ptr<Responder> responder) {
  if (!message.is_object()) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  InvokeRequest request;
  request.cmd = cmd->get<std::string>();
  request.responder = std::move(responder);
  // A "bytes" key that is not a string does not count: the request then takes "args" as if "bytes"
  // were absent.
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    request.payload = base64_decode(bytes->get_ref<const std::string&>());
  } else {
    auto args = message.find("args");
    // The message is owned by value, so its args are moved out rather than copied.
    request.payload = args == message.end() ? json(nullptr) : std::move(*args);
  }
  return request;
}

std::vector<uint8_t> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) continue;
    // Six bits per character pile up and a byte leaves once eight are pending: for "TWE=", after W
    // the 12 bits give (1238>>4)&0xFF = 77, after E the next byte is 0x61, "=" is skipped and the
    // last 2 bits are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace vestrion
