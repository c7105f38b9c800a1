// libFuzzer target: the arguments of a `generate` call as the page sends them, read as the
// command's row reads them: `messages` (the conversation), `maxTokens`, `seed` and `assistantId`.
// No crash or exception; a refusal is a non-empty text; an accepted conversation written
// out again, in the object and in the array form, reads back equal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "bridge/arg_reader.h"
#include "chat/chat_message.h"
#include "fuzz_support.h"

namespace {

using vestrion::json;
using vestrion::fuzz::check;

template <class T>
void read_argument(const json& payload, const char* key) {
  const auto it = payload.find(key);
  const auto read = vestrion::ArgReader<T>::read(it == payload.end() ? json(nullptr) : *it);
  if (!read) check(!read.error().empty(), "a refusal is a non-empty text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json payload = json::parse(vestrion::fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) return 0;
  read_argument<uint32_t>(payload, "maxTokens");
  read_argument<std::optional<uint32_t>>(payload, "seed");
  read_argument<std::optional<std::string>>(payload, "assistantId");

  const auto it = payload.find("messages");
  const auto messages = vestrion::ArgReader<std::vector<vestrion::ChatMessage>>::read(
      it == payload.end() ? json(nullptr) : *it);
  if (!messages) {
    check(!messages.error().empty(), "a refusal is a non-empty text");
    return 0;
  }
  json objects = json::array();
  json arrays = json::array();
  for (const auto& m : *messages) {
    objects.push_back({{"role", m.role}, {"content", m.content}});
    arrays.push_back(json::array({m.role, m.content}));
  }
  for (const json& written : {objects, arrays}) {
    const auto again = vestrion::ArgReader<std::vector<vestrion::ChatMessage>>::read(json::parse(written.dump()));
    check(again.ok() && *again == *messages, "an accepted conversation reads back equal");
  }
  return 0;
}
