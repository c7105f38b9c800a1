#include "base/strict_json.h"

#include <string>
#include <utility>
#include <vector>

#include "base/bounded_json.h"
#include "base/unicode_text.h"

namespace vestrion {
namespace {

using json = nlohmann::json;

// What the reader says it found, in its error texts.
std::string found_integer(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string found_unsigned(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string found_float(const std::string& text) { return "floating point `" + text + "`"; }
std::string found_string(const std::string& s) { return "string " + json(s).dump(); }

std::string expected(const StrictShape& shape) {
  switch (shape.kind) {
    case StrictShape::Kind::Text: return "a string";
    case StrictShape::Kind::Unsigned:
      if (shape.max == std::numeric_limits<std::uint64_t>::max()) return "an unsigned integer";
      return "an unsigned integer up to " + std::to_string(shape.max);
    case StrictShape::Kind::Integer: return "an integer";
    case StrictShape::Kind::Number: return "a number";
    case StrictShape::Kind::Object: return shape.array_form ? "an object or an array" : "an object";
    case StrictShape::Kind::Map: return "an object";
    case StrictShape::Kind::List: return "an array";
  }
  return "a value";
}

// Why the reader refused, for the callers that word their own messages (read_strict_value).
struct Refusal {
  enum class Kind {
    Other,            // only the text says it (syntax, duplicates, map keys, values out of range)
    WrongType,        // a value of the wrong type
    MissingMember,    // a required member absent when its object closed
    TooFewElements,   // an object's array form closed short
    TooManyElements,  // an object's array form given one element too many
  };
  Kind kind = Kind::Other;
  std::size_t depth = 0;  // objects and arrays open around the refused value: 0 for the document
  int member = -1;        // WrongType, MissingMember: the member's index in its object, if any
};

// nlohmann's DOM parser keeps the last of two equal keys, so duplicates are only visible from the
// event stream: the document is read from its events, and only what the shapes describe is built.
// A text feeds it through the parser; a value already parsed feeds it through `replay`.
class ShapeSax : public nlohmann::json_sax<json> {
 public:
  explicit ShapeSax(const StrictShape& root) : root_(root) {}

  json take_value() { return std::move(value_); }
  std::string take_error() { return std::move(error_); }
  const Refusal& refusal() const { return refusal_; }

  bool null() override {
    if (skip_ > 0) return true;
    Target t;
    if (!target(t)) return false;
    if (t.shape == nullptr) return true;
    if (t.shape->kind == StrictShape::Kind::Text && t.shape->null_means_absent) return true;
    return wrong_type("null", t);
  }
  bool boolean(bool b) override {
    if (skip_ > 0) return true;
    Target t;
    if (!target(t)) return false;
    return t.shape == nullptr || wrong_type(b ? "boolean `true`" : "boolean `false`", t);
  }
  bool number_integer(number_integer_t n) override {
    if (skip_ > 0) return true;
    Target t;
    if (!target(t)) return false;
    if (t.shape == nullptr) return true;
    switch (t.shape->kind) {
      case StrictShape::Kind::Integer: return store(t, json(n));
      case StrictShape::Kind::Number: return store(t, json(static_cast<double>(n)));
      // Only negative integers arrive here.
      case StrictShape::Kind::Unsigned: return wrong_value(found_integer(n), *t.shape);
      default: return wrong_type(found_integer(n), t);
    }
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (skip_ > 0) return true;
    Target t;
    if (!target(t)) return false;
    if (t.shape == nullptr) return true;
    switch (t.shape->kind) {
      case StrictShape::Kind::Unsigned:
        if (n > t.shape->max) return wrong_value(found_unsigned(n), *t.shape);
        return store(t, json(n));
      case StrictShape::Kind::Integer:
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return wrong_value(found_unsigned(n), *t.shape);
        return store(t, json(static_cast<std::int64_t>(n)));
      case StrictShape::Kind::Number: return store(t, json(static_cast<double>(n)));
      default: return wrong_type(found_unsigned(n), t);
    }
  }
  bool number_float(number_float_t x, const string_t& text) override {
    if (skip_ > 0) return true;
    Target t;
    if (!target(t)) return false;
    if (t.shape == nullptr) return true;
    if (t.shape->kind == StrictShape::Kind::Number) return store(t, json(x));
    return wrong_type(found_float(text), t);
  }
  bool string(string_t& s) override {
    if (skip_ > 0) return true;
    Target t;
    if (!target(t)) return false;
    if (t.shape == nullptr) return true;
    if (t.shape->kind == StrictShape::Kind::Text) return store(t, json(std::move(s)));
    return wrong_type(found_string(s), t);
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    if (skip_ > 0) return ++skip_, true;
    Target t;
    if (!target(t)) return false;
    if (t.shape == nullptr) return ++skip_, true;
    const auto kind = t.shape->kind;
    if (kind != StrictShape::Kind::Object && kind != StrictShape::Kind::Map) return wrong_type("map", t);
    return open(t, json::object(), false);
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    if (skip_ > 0) return ++skip_, true;
    Target t;
    if (!target(t)) return false;
    if (t.shape == nullptr) return ++skip_, true;
    const bool list = t.shape->kind == StrictShape::Kind::List;
    const bool record = t.shape->kind == StrictShape::Kind::Object && t.shape->array_form;
    if (!list && !record) return wrong_type("sequence", t);
    return open(t, list ? json::array() : json::object(), record);
  }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    Frame& f = frames_.back();
    if (f.shape->kind == StrictShape::Kind::Map) {
      if (f.node->contains(k)) return fail("duplicate key `" + k + "`");
      if (f.shape->one_character_keys && count_scalars(k) != 1)
        return fail("invalid value: " + found_string(k) + ", expected a character");
      f.pending_key = std::move(k);
      return true;
    }
    f.pending = -1;
    for (std::size_t i = 0; i < f.shape->members.size(); ++i) {
      if (f.shape->members[i].key == k) {
        if (f.seen[i]) return fail("duplicate field `" + k + "`");
        f.seen[i] = true;
        f.pending = static_cast<int>(i);
        break;
      }
    }
    return true;
  }

  bool end_object() override {
    --depth_;
    if (skip_ > 0) return --skip_, true;
    return close();
  }
  bool end_array() override {
    --depth_;
    if (skip_ > 0) return --skip_, true;
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

 private:
  struct Frame {
    const StrictShape* shape = nullptr;
    json* node = nullptr;
    bool array_form = false;     // an Object read from its array form
    std::vector<bool> seen;      // Object: members given so far
    int pending = -1;            // Object: member of the next value, -1 for an unknown key
    std::string pending_key;     // Map: key of the next value
    std::size_t elements = 0;    // Object in array form
  };

  // Where the next value goes: its shape (nullptr: a value to skip) and the member key it fills.
  struct Target {
    const StrictShape* shape = nullptr;
    json* parent = nullptr;  // nullptr for the document's own value
    std::string key;         // in an object parent
    int member = -1;         // in an object parent: the member's index
  };

  bool target(Target& t) {
    if (frames_.empty()) {
      t.shape = &root_;
      return true;
    }
    Frame& f = frames_.back();
    t.parent = f.node;
    switch (f.shape->kind) {
      case StrictShape::Kind::Map:
        t.shape = f.shape->element;
        t.key = std::move(f.pending_key);
        return true;
      case StrictShape::Kind::List:
        t.shape = f.shape->element;
        return true;
      default: break;
    }
    int member = f.pending;
    if (f.array_form) {
      if (f.elements >= f.shape->max_elements)
        return refuse({Refusal::Kind::TooManyElements, frames_.size()}, length_text(f.elements + 1, *f.shape));
      member = static_cast<int>(f.elements++);
    }
    f.pending = -1;
    if (member < 0) return true;
    const StrictMember& m = f.shape->members[static_cast<std::size_t>(member)];
    t.shape = m.shape;
    t.key = std::string(m.key);
    t.member = member;
    return true;
  }

  json* place(const Target& t, json value) {
    if (t.parent == nullptr) {
      value_ = std::move(value);
      return &value_;
    }
    if (t.parent->is_array()) {
      t.parent->push_back(std::move(value));
      return &t.parent->back();
    }
    json& slot = (*t.parent)[t.key];
    slot = std::move(value);
    return &slot;
  }

  bool store(const Target& t, json value) {
    place(t, std::move(value));
    return true;
  }

  bool open(const Target& t, json container, bool array_form) {
    json* node = place(t, std::move(container));
    Frame f;
    f.shape = t.shape;
    f.node = node;
    f.array_form = array_form;
    if (t.shape->kind == StrictShape::Kind::Object) f.seen.assign(t.shape->members.size(), false);
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    const Frame& f = frames_.back();
    if (f.array_form) {
      if (f.elements < f.shape->min_elements)
        return refuse({Refusal::Kind::TooFewElements, frames_.size()}, length_text(f.elements, *f.shape));
    } else if (f.shape->kind == StrictShape::Kind::Object) {
      for (std::size_t i = 0; i < f.shape->members.size(); ++i) {
        if (f.shape->members[i].required && !f.seen[i])
          return refuse({Refusal::Kind::MissingMember, frames_.size(), static_cast<int>(i)},
                        "missing field `" + std::string(f.shape->members[i].key) + "`");
      }
    }
    frames_.pop_back();
    return true;
  }

  static std::string length_text(std::size_t n, const StrictShape& shape) {
    return "invalid length " + std::to_string(n) + ", expected " + std::to_string(shape.min_elements) + " to " +
           std::to_string(shape.max_elements) + " elements";
  }

  // Skipped values count too: a document is outside input however little of it is kept.
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }

  bool wrong_type(const std::string& found, const Target& t) {
    return refuse({Refusal::Kind::WrongType, frames_.size(), t.member},
                  "invalid type: " + found + ", expected " + expected(*t.shape));
  }
  bool wrong_value(const std::string& found, const StrictShape& shape) {
    return fail("invalid value: " + found + ", expected " + expected(shape));
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool refuse(Refusal refusal, std::string text) {
    refusal_ = refusal;
    return fail(std::move(text));
  }

  const StrictShape& root_;
  json value_;
  std::vector<Frame> frames_;
  int skip_ = 0;  // depth inside a skipped value
  std::size_t depth_ = 0;  // containers open around the next value
  std::string error_;
  Refusal refusal_;
};

// Feeds a parsed value to the reader event by event, as the parser would have fed its text, and
// stops at the first refusal; `at` is then the value being read. The walk recurses once per level,
// and the reader refuses the level past kMaxJsonDepth, skipped or not, as it does in a text: so a
// value nested however deep is walked no deeper than that.
bool replay(const nlohmann::ordered_json& value, ShapeSax& sax, const nlohmann::ordered_json*& at) {
  using Type = nlohmann::ordered_json::value_t;
  at = &value;
  switch (value.type()) {
    case Type::null: return sax.null();
    case Type::boolean: return sax.boolean(value.get<bool>());
    case Type::number_integer: return sax.number_integer(value.get<std::int64_t>());
    case Type::number_unsigned: return sax.number_unsigned(value.get<std::uint64_t>());
    case Type::number_float: {
      std::string text = value.dump();
      return sax.number_float(value.get<double>(), text);
    }
    case Type::string: {
      std::string text = value.get<std::string>();
      return sax.string(text);
    }
    case Type::object: {
      if (!sax.start_object(value.size())) return false;
      for (const auto& [key, member] : value.items()) {
        std::string name = key;
        if (!sax.key(name) || !replay(member, sax, at)) return false;
      }
      at = &value;
      return sax.end_object();
    }
    case Type::array: {
      if (!sax.start_array(value.size())) return false;
      for (const auto& element : value)
        if (!replay(element, sax, at)) return false;
      at = &value;
      return sax.end_array();
    }
    case Type::binary:
    case Type::discarded: {
      nlohmann::json::binary_t none;
      return sax.binary(none);
    }
  }
  return false;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr StrictShape kText = strict_scalar(StrictShape::Kind::Text);
constexpr StrictShape kNullableText = [] {
  StrictShape shape = strict_scalar(StrictShape::Kind::Text);
  shape.null_means_absent = true;
  return shape;
}();

}  // namespace

Result<nlohmann::json> read_strict_document(std::string_view text, const StrictShape& shape) {
  // nlohmann skips a leading byte-order mark, which is not JSON white space, and takes a NUL byte
  // for the end of the input, which would let anything after it pass. A raw NUL is never valid
  // JSON (not even inside a string), so it makes the text unreadable wherever it stands.
  if (text.starts_with(kByteOrderMark)) return err("byte-order mark before the JSON value");
  if (text.find('\0') != std::string_view::npos) return err("NUL byte in the JSON text");
  ShapeSax sax(shape);
  const bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  if (!ok) {
    std::string error = sax.take_error();
    return err(error.empty() ? "unreadable JSON" : std::move(error));
  }
  return sax.take_value();
}

namespace {

// A flat record as a shape: an object of texts, also given as an array of them. `members` holds
// what the shape points at.
StrictShape record_shape(const StrictRecord& record, std::vector<StrictMember>& members) {
  members.clear();
  members.reserve(record.fields.size());
  for (const StrictField& field : record.fields)
    members.push_back({field.key, field.null_means_absent ? &kNullableText : &kText, field.required});
  StrictShape shape = strict_object(members);
  shape.array_form = true;
  shape.min_elements = record.min_elements;
  shape.max_elements = record.max_elements;
  return shape;
}

StrictValues record_values(const json& document, const StrictRecord& record) {
  StrictValues values(record.fields.size());
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    auto it = document.find(std::string(record.fields[i].key));
    if (it != document.end()) values[i] = it->get<std::string>();
  }
  return values;
}

}  // namespace

std::optional<StrictValues> read_strict_record(std::string_view text, const StrictRecord& record) {
  std::vector<StrictMember> members;
  auto document = read_strict_document(text, record_shape(record, members));
  if (!document) return std::nullopt;
  return record_values(*document, record);
}

std::variant<StrictValues, StrictValueError> read_strict_value(const nlohmann::ordered_json& value,
                                                               const StrictRecord& record) {
  using Kind = StrictValueError::Kind;
  std::vector<StrictMember> members;
  const StrictShape shape = record_shape(record, members);
  ShapeSax sax(shape);
  const nlohmann::ordered_json* at = &value;
  if (replay(value, sax, at)) return record_values(sax.take_value(), record);

  const Refusal& refusal = sax.refusal();
  const std::size_t field = refusal.member < 0 ? 0 : static_cast<std::size_t>(refusal.member);
  switch (refusal.kind) {
    case Refusal::Kind::WrongType:
      if (refusal.depth == 0) return StrictValueError{Kind::NotARecord, 0, 0, at};
      return StrictValueError{Kind::WrongFieldType, field, 0, at};
    case Refusal::Kind::MissingMember:
      return StrictValueError{Kind::MissingField, field};
    case Refusal::Kind::TooFewElements:
      return StrictValueError{Kind::TooFewElements, 0, value.size()};
    case Refusal::Kind::TooManyElements:
      return StrictValueError{Kind::TooManyElements, 0, value.size()};
    case Refusal::Kind::Other:
      break;
  }
  // A flat record read from a parsed value has no other refusal (no duplicates, no syntax, texts
  // only); should one come, the value is not the record.
  return StrictValueError{Kind::NotARecord, 0, 0, &value};
}

}  // namespace vestrion
