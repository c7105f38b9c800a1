/*
 * Builds the error texts for command arguments and reads the two built-in argument types.
 * float_text, quoted and unexpected render a found JSON value the way the messages show it;
 * invalid_type and invalid_value wrap that rendering, and invalid_args wraps either into the text
 * the page receives.
 */
#include "bridge/arg_reader.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace vestrion {
namespace {

constexpr std::string_view kExpectedString = "a string";
constexpr std::string_view kExpectedU32 = "u32";

// The shortest text that reads back as value, laid out the way the page's earlier JSON reader
// printed floats: "1.0", "0.001", "1e20", "1.5e-7".
std::string float_text(double value) {
  char buf[64];
  // Without a precision, to_chars gives the shortest scientific form that reads back as value; the
  // rest of the function only moves its decimal point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);  // "-d.ddde+XX"
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out = "-";
    pos = 1;
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exponent = std::stoi(sci.substr(e + 1));
  // Zero prints as "0.0", and negative zero as "-0.0", since the sign was already taken above.
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // where the decimal point falls after the digits' start
  const int k = kk - length;
  // Worked cases: 123.45 has digits 12345, exponent 2 and kk 3, so the second branch gives
  // "123.45"; 1e-3 has kk -2 and gets "0.001"; 1.5e-7 has kk -6, below -4, and falls to the
  // exponent form "1.5e-7"; 1e20 has kk 21, above 16, and gives "1e20".
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(k, '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(-kk, '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// Decodes one code point of valid UTF-8 (JSON strings are validated when parsed).
char32_t next_code_point(const std::string& s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// A string quoted and escaped as the earlier reader's messages showed it: "a\"b\n".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s, start, i - start);
    }
  }
  return out + "\"";
}

// How the reader names the value it found: "integer `5`", "null", "string \"x\"", "map".
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_integer:
      // A parsed payload holds a signed zero only for "-0", which the earlier reader took as a float.
      if (v.get<int64_t>() == 0) return "floating point `-0.0`";
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unit value";
}

}  // namespace

std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view message) {
  std::string out = "invalid args `";
  // For example "invalid args `data` for command `save_profile`: " followed by the message.
  out.append(key).append("` for command `").append(cmd).append("`: ").append(message);
  return out;
}

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& found, std::string_view expected) {
  return "invalid value: " + unexpected(found) + ", expected " + std::string(expected);
}

Result<std::string> ArgReader<std::string>::read(const json& value) {
  if (!value.is_string()) return err(invalid_type(value, kExpectedString));
  return value.get<std::string>();
}

Result<uint32_t> ArgReader<uint32_t>::read(const json& value) {
  if (value.is_number_unsigned()) {
    // Unsigned values above 4294967295 are a value out of range, not a wrong type: 4294967296
    // gives "invalid value: integer `4294967296`, expected u32".
    if (value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return err(invalid_value(value, kExpectedU32));
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n > 0 && n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
    // Negative values give "invalid value"; zero here is the parsed "-0", which falls through to
    // the type error "invalid type: floating point `-0.0`, expected u32".
    if (n != 0) return err(invalid_value(value, kExpectedU32));
  }
  // Floats, strings, booleans, null, arrays and objects are type errors; 5.0 gives "invalid type:
  // floating point `5.0`, expected u32".
  return err(invalid_type(value, kExpectedU32));
}

namespace arg_reader_detail {

const json* find_key(const json& payload, std::string_view key) {
  // A payload that is not an object has no keys, so read_arg reports the key as missing, or gives
  // nullopt for an optional argument.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::string missing_key(std::string_view cmd, std::string_view key) {
  std::string out = "command ";
  // For save_profile and data this reads "command save_profile missing required key data".
  out.append(cmd).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload(std::string_view cmd, std::string_view key) {
  std::string out = "command ";
  out.append(cmd).append(" expected a value for key ").append(key).append(
      " but the IPC call used a bytes payload");
  return out;
}

}  // namespace arg_reader_detail
}  // namespace vestrion
