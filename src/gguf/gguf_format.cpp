#include "gguf/gguf_format.h"

#include "base/utf8.h"

namespace vestrion::gguf {
namespace {

// How much of a key, name or text a reason quotes.
constexpr size_t kQuoted = 64;

constexpr std::array<const char*, kTypeCount> kTypeNames = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64"};

}  // namespace

std::string type_name(uint32_t type) { return type < kTypeCount ? kTypeNames[type] : std::to_string(type); }

std::string shown(std::string_view text) {
  std::string out = "'";
  for (char c : text.substr(0, kQuoted)) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return utf8_lossy(out) + (text.size() > kQuoted ? "…'" : "'");
}

}  // namespace vestrion::gguf
