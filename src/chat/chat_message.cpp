/*
 * Reads the generate command's messages argument: each array element goes through the strict
 * record reader with role and content both required, and any failure is rewritten into the JSON
 * reader's wording that the header lists.
 */
#include "chat/chat_message.h"

#include "base/strict_json.h"

namespace vestrion {
namespace {

// The order here is the order of the values read_strict_value gives back: index 0 is role, index 1
// is content.
constexpr StrictField kChatMessageFields[] = {{"role", true}, {"content", true}};
constexpr StrictRecord kChatMessage{kChatMessageFields, 2, 2};

std::string reader_message(const StrictValueError& failure) {
  using Kind = StrictValueError::Kind;
  switch (failure.kind) {
    case Kind::NotARecord:
      return invalid_type(*failure.found, "struct ChatMessage");
    case Kind::TooFewElements:
      return "invalid length " + std::to_string(failure.length) + ", expected struct ChatMessage with 2 elements";
    case Kind::TooManyElements:
      return "invalid length " + std::to_string(failure.length) + ", expected fewer elements in array";
    case Kind::MissingField:
      return "missing field `" + std::string(kChatMessageFields[failure.field].key) + "`";
    case Kind::WrongFieldType:
      return invalid_type(*failure.found, "a string");
  }
  // Reached only for a Kind outside the enum.
  return {};
}

}  // namespace

Result<std::vector<ChatMessage>> ArgReader<std::vector<ChatMessage>>::read(const json& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<ChatMessage> messages;
  messages.reserve(value.size());
  for (const json& element : value) {
    auto read = read_strict_value(element, kChatMessage);
    // The first bad element ends the whole read; the error does not say which element it was.
    if (const auto* failure = std::get_if<StrictValueError>(&read)) return err(reader_message(*failure));
    auto& fields = std::get<StrictValues>(read);
    messages.push_back(ChatMessage{std::move(*fields[0]), std::move(*fields[1])});
  }
  return messages;
}

}  // namespace vestrion
