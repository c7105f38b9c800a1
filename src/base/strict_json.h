// The one strict reader for the JSON records the core reads (the model manifest, AppSettings,
// LocalModel, UserProfile, ChatMessage). Every field of these records is a text, so a record is
// described by its keys in declared order and read into one optional text per key. A record comes
// either as a whole text (read_strict_record) or as a value already parsed out of a command's
// payload (read_strict_value).
//
// Rules, the same for every record:
// - the whole text is one JSON value with only space, tab, LF or CR around it (a byte-order mark,
//   a raw NUL byte or anything else after the value makes it unreadable);
// - object form: keys compared exactly; unknown keys skipped whatever their (well-formed) value;
//   a known key given twice, or holding anything but a string (or null where the field allows
//   it), makes it unreadable; a missing required key makes it unreadable;
// - array form: the fields in declared order, element count within [min_elements, max_elements],
//   each a string (or null where allowed); missing trailing elements leave their fields absent;
// - any other top-level value (string, number, true, false, null) is unreadable.
// Pure functions: no state, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

// Why a parsed value is not the record, for callers that word their own messages (a command's
// argument reader). The rules are those above, less what only a text can show (white space around
// it, a byte-order mark, a key given twice). Checks run in reading order: object entries in order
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
