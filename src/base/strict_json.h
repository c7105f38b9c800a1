// The one strict reader for the JSON documents the core reads: the flat records (the model
// manifest, AppSettings, LocalModel, UserProfile, ChatMessage), whose fields are all texts, and
// documents with nested objects, numbers, maps and lists (a voice's configuration), described by a
// tree of shapes. Both go through the same reader, so the rules below hold for every document. A
// flat record comes either as a whole text (read_strict_record) or as a value already parsed out of
// a command's payload (read_strict_value), which the reader reads as it would have read its text.
//
// Rules, the same for every record:
// - the whole text is one JSON value with only space, tab, LF or CR around it (a byte-order mark,
//   a raw NUL byte or anything else after the value makes it unreadable);
// - object form: keys compared exactly; unknown keys skipped whatever their (well-formed) value;
//   a known key given twice, or holding anything but a string (or null where the field allows
//   it), makes it unreadable; a missing required key makes it unreadable;
// - array form: the fields in declared order, element count within [min_elements, max_elements],
//   each a string (or null where allowed); missing trailing elements leave their fields absent;
// - any other top-level value (string, number, true, false, null) is unreadable;
// - arrays and objects nested deeper than kMaxJsonDepth (base/bounded_json.h) make it unreadable,
//   also inside a value that would be skipped.
// Nested documents add: inside a described object the same key rules hold at every depth; a map
// given the same key twice is unreadable; numbers must fit the shape (an unsigned integer within
// its maximum, an integer, or any number).
// Pure functions: no state, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/utf8.h"

namespace vestrion {

struct StrictField {
  std::string_view key;
  bool required = false;           // a missing key makes the record unreadable
  bool null_means_absent = false;  // otherwise a null value makes the record unreadable
};

struct StrictRecord {
  std::span<const StrictField> fields;  // declared order, also the order of the array form
  std::size_t min_elements = 0;         // array form
  std::size_t max_elements = 0;         // array form
};

// One entry per field of the record, in declared order; nullopt for an absent field.
using StrictValues = std::vector<std::optional<std::string>>;

// The record's fields, or nullopt when the text is unreadable under the rules above.
// The text must be valid UTF-8 inside strings; callers that accept damaged bytes (the manifest)
// pass it through utf8_lossy first.
std::optional<StrictValues> read_strict_record(std::string_view text, const StrictRecord& record);

struct StrictMember;

// What one JSON value must be.
struct StrictShape {
  enum class Kind {
    Text,      // a string (or null, read as absent, where null_means_absent)
    Unsigned,  // an integer from 0 to max
    Integer,   // a signed 64-bit integer
    Number,    // any JSON number, read as a double
    Object,    // the members below; unknown keys skipped
    Map,       // any keys, each value of the element shape
    List,      // an array, each element of the element shape
  };
  Kind kind = Kind::Text;
  std::span<const StrictMember> members;       // Object
  const StrictShape* element = nullptr;        // Map values, List elements
  bool one_character_keys = false;             // Map: each key is exactly one scalar value
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();  // Unsigned
  bool null_means_absent = false;              // Text
  bool array_form = false;                     // Object: also accepted as an array of its members
  std::size_t min_elements = 0;                // Object, array form
  std::size_t max_elements = 0;                // Object, array form
};

struct StrictMember {
  std::string_view key;
  const StrictShape* shape;
  bool required = false;
};

// Shapes, written one way: `constexpr StrictShape kRate = strict_unsigned(UINT32_MAX);`.
constexpr StrictShape strict_scalar(StrictShape::Kind kind) {
  StrictShape shape;
  shape.kind = kind;
  return shape;
}
constexpr StrictShape strict_unsigned(std::uint64_t max) {
  StrictShape shape = strict_scalar(StrictShape::Kind::Unsigned);
  shape.max = max;
  return shape;
}
constexpr StrictShape strict_object(std::span<const StrictMember> members) {
  StrictShape shape = strict_scalar(StrictShape::Kind::Object);
  shape.members = members;
  return shape;
}
constexpr StrictShape strict_map(const StrictShape* value, bool one_character_keys = false) {
  StrictShape shape = strict_scalar(StrictShape::Kind::Map);
  shape.element = value;
  shape.one_character_keys = one_character_keys;
  return shape;
}
constexpr StrictShape strict_list(const StrictShape* element) {
  StrictShape shape = strict_scalar(StrictShape::Kind::List);
  shape.element = element;
  return shape;
}

// The document read into a JSON value that holds only what the shapes describe (unknown keys and
// absent texts left out), or the reader's error text: "missing field `k`", "duplicate field `k`",
// "duplicate key `k`", "invalid type: string \"x\", expected an unsigned integer",
// "invalid value: integer `-1`, expected an unsigned integer", "invalid length 4, expected 2 to 3
// elements", "nesting deeper than 128 levels", the JSON parser's own syntax errors, or the texts
// for a byte-order mark or NUL byte.
Result<nlohmann::json> read_strict_document(std::string_view text, const StrictShape& shape);

// Why a parsed value is not the record, for callers that word their own messages (a command's
// argument reader). The reader is fed the value's parts in order, as the parser feeds it a text, so
// the rules are those above, less what only a text can show (white space around it, a byte-order
// mark, a key given twice). Checks run in reading order: object entries in order
// (a known key's value of the wrong type is reported at once), then missing required fields in
// declared order; array elements in order up to max_elements, then the element count.
struct StrictValueError {
  enum class Kind {
    NotARecord,       // neither an object nor an array; `found` is the value
    TooFewElements,   // array form; `length` is the array's length
    TooManyElements,  // array form; `length` is the array's length
    MissingField,     // `field` is the index of the first missing required field
    WrongFieldType,   // `field` is the index of the field; `found` is its value
  };
  Kind kind = Kind::NotARecord;
  std::size_t field = 0;
  std::size_t length = 0;
  const nlohmann::ordered_json* found = nullptr;  // points into the value that was read
};

std::variant<StrictValues, StrictValueError> read_strict_value(const nlohmann::ordered_json& value,
                                                               const StrictRecord& record);

}  // namespace vestrion

// Example, a record with one optional key and an array form of zero or one element:
//   constexpr StrictField kSettingsFields[] = {{"modelTier"}};
//   constexpr StrictRecord kSettings{kSettingsFields, 0, 1};
//   auto values = read_strict_record(text, kSettings);  // (*values)[0] is the tier text, if any
