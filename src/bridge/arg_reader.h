// Reading one command argument from a request's payload, and the error texts the page receives
// when it cannot be read, worded as the page has always received them. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "bridge/shell.h"

namespace vestrion {

// The shell's argument error: "invalid args `{key}` for command `{cmd}`: {message}".
std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view message);

// The JSON reader's messages, worded as the page has always received them.
// "invalid type: integer `5`, expected a string"; "invalid type: null, expected u32".
std::string invalid_type(const json& found, std::string_view expected);
// "invalid value: integer `-1`, expected u32".
std::string invalid_value(const json& found, std::string_view expected);

// How a value of type T is read from its JSON value: `static Result<T> read(const json&)`, whose
// error is the JSON reader's message. Specialise it for a command's own argument types.
template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const json& value);
};

template <>
struct ArgReader<uint32_t> {
  static Result<uint32_t> read(const json& value);
};

// Any JSON value, for a body that reads its own structure.
template <>
struct ArgReader<json> {
  static Result<json> read(const json& value) { return value; }
};

// An optional argument: absent or null gives nullopt; any other value must read as T.
template <class T>
struct ArgReader<std::optional<T>> {
  static Result<std::optional<T>> read(const json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = ArgReader<T>::read(value);
    if (!inner) return Error{inner.error()};
    return std::optional<T>(std::move(inner).value());
  }
};

// An optional argument's type: its key may be absent.
template <class T>
inline constexpr bool kOptionalArg = false;
template <class T>
inline constexpr bool kOptionalArg<std::optional<T>> = true;

namespace arg_reader_detail {

// Where the key is in the payload: nullptr when the payload is not an object or lacks the key.
const json* find_key(const json& payload, std::string_view key);
std::string missing_key(std::string_view cmd, std::string_view key);
std::string bytes_payload(std::string_view cmd, std::string_view key);

}  // namespace arg_reader_detail

// Reads the argument key of request as a T. The error is the whole argument error text.
template <class T>
Result<T> read_arg(const InvokeRequest& request, std::string_view key) {
  namespace d = arg_reader_detail;
  const json* payload = std::get_if<json>(&request.payload);
  if (payload == nullptr) return err(invalid_args(request.cmd, key, d::bytes_payload(request.cmd, key)));
  const json* value = d::find_key(*payload, key);
  if (value == nullptr) {
    if constexpr (kOptionalArg<T>) return T();
    else return err(invalid_args(request.cmd, key, d::missing_key(request.cmd, key)));
  }
  auto read = ArgReader<T>::read(*value);
  if (!read) return err(invalid_args(request.cmd, key, read.error()));
  return read;
}

}  // namespace vestrion
