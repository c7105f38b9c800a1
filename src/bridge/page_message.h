// The one reading of a command message, as the page sends it to the window and as the headless
// driver reads it from its input: {"cmd": name, "args": value} or {"cmd": name, "bytes": base64}.
// The text is outside input: its nesting is bounded before anything is built from it.
// Other keys (the driver's "id") are the sender's own. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/shell.h"

namespace vestrion {

// The message's text read as JSON, or nullopt when it is not JSON or nests deeper than
// kMaxJsonDepth (base/bounded_json.h); the caller answers nullopt as a malformed message.
std::optional<json> parse_page_message(std::string_view text);

// The request the message asks for, to be answered through responder; nullopt when the message is
// not an object with a string "cmd". A string "bytes" makes a raw-bytes payload and wins over
// "args"; otherwise the payload is "args", or null when absent.
std::optional<InvokeRequest> read_page_message(json message, std::shared_ptr<Responder> responder);

// Standard Base64 decoded; any character outside the alphabet, padding included, is skipped.
std::vector<uint8_t> base64_decode(std::string_view text);

}  // namespace vestrion
