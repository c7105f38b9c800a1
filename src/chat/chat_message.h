// One message of the conversation that the page sends with every `generate` call, and how the
// command's `messages` argument is read.
#pragma once

#include <string>
#include <vector>

#include "bridge/arg_reader.h"

namespace vestrion {

struct ChatMessage {
  std::string role;     // "user" and "system" mean something to the worker; any text is allowed
  std::string content;  // may be empty

  bool operator==(const ChatMessage&) const = default;
};

// An array of messages, each an object with `role` and `content` (other keys ignored) or an array
// of exactly those two strings. The error is the JSON reader's message: "invalid type: ...,
// expected a sequence", "... expected struct ChatMessage", "invalid length {n}, expected struct
// ChatMessage with 2 elements", "invalid length {n}, expected fewer elements in array",
// "missing field `{}`", "invalid type: ..., expected a string".
template <>
struct ArgReader<std::vector<ChatMessage>> {
  static Result<std::vector<ChatMessage>> read(const json& value);
};

}  // namespace vestrion
