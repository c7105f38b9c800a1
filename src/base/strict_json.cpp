#include "base/strict_json.h"

#include <nlohmann/json.hpp>

namespace vestrion {
namespace {

// nlohmann's DOM parser keeps the last of two equal keys, so duplicates are only visible from the
// event stream.
class RecordSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordSax(const StrictRecord& record)
      : record_(record), values_(record.fields.size()), seen_(record.fields.size(), false) {}

  StrictValues take_values() { return std::move(values_); }

  bool null() override { return scalar(Kind::Null, nullptr); }
  bool boolean(bool) override { return scalar(Kind::Other, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Kind::Other, nullptr);
  }
  bool string(string_t& s) override { return scalar(Kind::String, &s); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Top::Object); }
  bool start_array(std::size_t) override { return open(Top::Array); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    pending_ = -1;
    for (std::size_t i = 0; i < record_.fields.size(); ++i) {
      if (record_.fields[i].key == k) {
        if (seen_[i]) return false;
        seen_[i] = true;
        pending_ = static_cast<int>(i);
        break;
      }
    }
    return true;
  }

  bool end_object() override {
    if (--depth_ != 0) return true;
    for (std::size_t i = 0; i < record_.fields.size(); ++i) {
      if (record_.fields[i].required && !seen_[i]) return false;
    }
    return true;
  }

  bool end_array() override {
    if (--depth_ != 0) return true;
    return elements_ >= record_.min_elements;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Top { None, Object, Array };
  enum class Kind { Null, String, Other };

  // The field that the next value at depth 1 fills, or -1 for a skipped key's value.
  // Returns false when the array form has more elements than the record allows.
  bool field_for_next_value(int& field) {
    if (top_ == Top::Object) {
      field = pending_;
      pending_ = -1;
      return true;
    }
    if (elements_ >= record_.max_elements) return false;
    field = static_cast<int>(elements_++);
    return true;
  }

  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1) {
      int field = -1;
      if (!field_for_next_value(field) || field >= 0) return false;  // fields are texts
    }
    ++depth_;
    return true;
  }

  bool scalar(Kind kind, string_t* s) {
    if (depth_ == 0) return false;  // the record must be an object or an array
    if (depth_ > 1) return true;
    int field = -1;
    if (!field_for_next_value(field)) return false;
    if (field < 0) return true;
    const StrictField& described = record_.fields[static_cast<std::size_t>(field)];
    switch (kind) {
      case Kind::String:
        values_[static_cast<std::size_t>(field)] = std::move(*s);
        return true;
      case Kind::Null:
        return described.null_means_absent;
      case Kind::Other:
        return false;
    }
    return false;
  }

  const StrictRecord& record_;
  StrictValues values_;
  std::vector<bool> seen_;
  Top top_ = Top::None;
  int depth_ = 0;
  int pending_ = -1;
  std::size_t elements_ = 0;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::optional<StrictValues> read_strict_record(std::string_view text, const StrictRecord& record) {
  // nlohmann skips a leading byte-order mark, which is not JSON white space, and takes a NUL byte
  // for the end of the input, which would let anything after it pass. A raw NUL is never valid
  // JSON (not even inside a string), so it makes the text unreadable wherever it stands.
  if (text.starts_with(kByteOrderMark)) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  RecordSax sax(record);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return sax.take_values();
}

std::variant<StrictValues, StrictValueError> read_strict_value(const nlohmann::ordered_json& value,
                                                               const StrictRecord& record) {
  using Kind = StrictValueError::Kind;
  StrictValues values(record.fields.size());
  // A field's value: a string is taken, null is absent where the field allows it.
  auto take = [&](std::size_t field, const nlohmann::ordered_json& v) -> std::optional<StrictValueError> {
    if (v.is_string()) {
      values[field] = v.get<std::string>();
      return std::nullopt;
    }
    if (v.is_null() && record.fields[field].null_means_absent) return std::nullopt;
    return StrictValueError{Kind::WrongFieldType, field, 0, &v};
  };

  if (value.is_object()) {
    std::vector<bool> seen(record.fields.size(), false);
    for (const auto& [key, v] : value.items()) {
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (record.fields[i].key != key) continue;
        if (auto failure = take(i, v)) return *failure;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < record.fields.size(); ++i)
      if (record.fields[i].required && !seen[i]) return StrictValueError{Kind::MissingField, i};
    return values;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < length && i < record.max_elements; ++i)
      if (auto failure = take(i, value[i])) return *failure;
    if (length < record.min_elements) return StrictValueError{Kind::TooFewElements, 0, length};
    if (length > record.max_elements) return StrictValueError{Kind::TooManyElements, 0, length};
    return values;
  }
  return StrictValueError{Kind::NotARecord, 0, 0, &value};
}

}  // namespace vestrion
