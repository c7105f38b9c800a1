/*
 * Tests the strict reader three ways: from JSON text (read_strict_record), from a value nlohmann
 * has already parsed (read_strict_value), and against a tree of shapes (read_strict_document),
 * with UTF-8 checking and lossy repair alongside. The kCases table feeds two tests. One reads each
 * text. The other parses the same text and requires the parsed value to read the same way,
 * skipping cases that only a text can express. The shape tests reuse nested_arrays to probe the
 * depth bound on every path.
 */
#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <set>
#include <variant>

#include "base/bounded_json.h"

namespace vestrion {
namespace {

// Shaped like the records the core reads: two required texts and an optional one; one optional
// text with an array form of at most one element; two texts where null means absent.
constexpr StrictField kRecordFields[] = {{"tier", true}, {"file", true}, {"hash"}};
// The 2 and 3 bound the array form: ["small","a.gguf"] reads with hash absent, one element is too
// few and four too many. In object form only the fields flagged true must be present.
constexpr StrictRecord kRecord{kRecordFields, 2, 3};
constexpr StrictField kSingleFields[] = {{"modelTier"}};
// The array form takes zero or one element, so "[]" reads as absent and ["small","x"] is refused.
constexpr StrictRecord kSingle{kSingleFields, 0, 1};
// The third flag lets null stand for an absent value on these fields only. On kRecord a null is a
// wrong type (see null_where_not_allowed).
constexpr StrictField kNullableFields[] = {{"a", false, true}, {"b", false, true}};
// Minimum and maximum are both 2, so the array form must fill both positions even when one holds
// null; [null] is too short.
constexpr StrictRecord kNullable{kNullableFields, 2, 2};

using V = StrictValues;
// Shorthand for an absent field in expected values.
const std::optional<std::string> no;

// Built with a count because a literal "\0" passed as a C string would end at the NUL and give an
// empty string.
const std::string kNul(1, '\0');

struct Case {
  const char* name;
  const StrictRecord* record;
  std::string text;
  // std::nullopt means the text must be refused; otherwise the values in field declaration order.
  std::optional<V> expected;
};

class StrictJsonTest : public testing::TestWithParam<Case> {};

// The text is streamed on failure so the offending input shows in the log.
TEST_P(StrictJsonTest, Reads) {
  const Case& c = GetParam();
  EXPECT_EQ(read_strict_record(c.text, *c.record), c.expected) << c.text;
}

// Every case here also runs through ParsedValueReadsAsItsText unless its text fails to parse or
// its name is listed there as text-only.
const Case kCases[] = {
    {"full_object", &kRecord, R"({"tier":"small","file":"a.gguf","hash":"ab"})",
     V{"small", "a.gguf", "ab"}},
    {"optional_key_missing", &kRecord, R"({"file":"a.gguf","tier":"medium"})",
     V{"medium", "a.gguf", no}},
    {"required_key_missing", &kRecord, R"({"tier":"small"})", std::nullopt},
    {"required_key_other_case", &kRecord, R"({"Tier":"small","file":"f"})", std::nullopt},
    {"null_where_not_allowed", &kRecord, R"({"tier":"s","file":"f","hash":null})", std::nullopt},
    {"unknown_keys_any_value", &kRecord,
     R"({"x":{"y":[1,{"z":null}],"y":2},"tier":"s","q":-1.5e3,"file":"f","r":[true,false]})",
     V{"s", "f", no}},
    {"unknown_key_twice", &kRecord, R"({"x":1,"x":2,"tier":"s","file":"f"})", V{"s", "f", no}},
    {"known_key_twice", &kRecord, R"({"tier":"s","file":"f","tier":"s"})", std::nullopt},
    {"number_value", &kRecord, R"({"tier":1,"file":"f"})", std::nullopt},
    {"bool_value", &kRecord, R"({"tier":true,"file":"f"})", std::nullopt},
    {"object_value", &kRecord, R"({"tier":{},"file":"f"})", std::nullopt},
    {"array_value", &kRecord, R"({"tier":["s"],"file":"f"})", std::nullopt},
    {"escapes_decoded", &kRecord, R"({"tier":"\u0441\n\"","file":"\/"})",
     V{"\xD1\x81\n\"", "/", no}},
    {"empty_string_kept", &kRecord, R"({"tier":"","file":""})", V{"", "", no}},
    {"json_white_space_around", &kRecord, " \t\r\n{\"tier\":\"s\",\"file\":\"f\"} \t\r\n",
     V{"s", "f", no}},
    {"text_after_value", &kRecord, R"({"tier":"s","file":"f"}x)", std::nullopt},
    {"second_value", &kRecord, R"({"tier":"s","file":"f"} {})", std::nullopt},
    {"byte_order_mark", &kRecord, "\xEF\xBB\xBF{\"tier\":\"s\",\"file\":\"f\"}", std::nullopt},
    {"form_feed_is_not_json_space", &kRecord, "{\"tier\":\"s\",\"file\":\"f\"}\f", std::nullopt},
    {"no_break_space_after", &kRecord, "{\"tier\":\"s\",\"file\":\"f\"}\xC2\xA0", std::nullopt},
    {"comment", &kRecord, R"({"tier":"s",/*c*/"file":"f"})", std::nullopt},
    {"invalid_utf8_in_string", &kRecord, "{\"tier\":\"\xFF\",\"file\":\"f\"}", std::nullopt},
    {"empty_text", &kRecord, "", std::nullopt},
    {"nul_after_value", &kRecord, R"({"tier":"s","file":"f"})" + kNul + "x", std::nullopt},
    {"nul_at_end", &kRecord, R"({"tier":"s","file":"f"})" + kNul, std::nullopt},
    {"nul_in_string", &kRecord, R"({"tier":"s)" + kNul + R"(","file":"f"})", std::nullopt},
    {"escaped_nul_in_string", &kRecord, R"({"tier":"a\u0000b","file":"f"})",
     V{"a" + kNul + "b", "f", no}},
    {"top_level_string", &kSingle, R"("small")", std::nullopt},
    {"top_level_number", &kSingle, "1", std::nullopt},
    {"top_level_null", &kSingle, "null", std::nullopt},
    {"top_level_true", &kSingle, "true", std::nullopt},
    {"unclosed_object", &kSingle, R"({"modelTier":"small")", std::nullopt},
    {"array_minimum", &kRecord, R"(["small","a.gguf"])", V{"small", "a.gguf", no}},
    {"array_maximum", &kRecord, R"(["small","a.gguf","ab"])", V{"small", "a.gguf", "ab"}},
    {"array_too_short", &kRecord, R"(["small"])", std::nullopt},
    {"array_too_long", &kRecord, R"(["s","f","h","x"])", std::nullopt},
    {"array_non_string", &kRecord, R"(["s",2])", std::nullopt},
    {"array_nested", &kRecord, R"(["s",["f"]])", std::nullopt},
    {"array_null_not_allowed", &kRecord, R"(["s",null])", std::nullopt},
    {"single_empty_object", &kSingle, "{}", V{no}},
    {"single_empty_array", &kSingle, "[]", V{no}},
    {"single_array_one", &kSingle, R"(["small"])", V{"small"}},
    {"single_array_two", &kSingle, R"(["small","x"])", std::nullopt},
    {"single_null", &kSingle, R"({"modelTier":null})", std::nullopt},
    {"nullable_null_is_absent", &kNullable, R"({"a":null,"b":"x"})", V{no, "x"}},
    {"nullable_twice_first_null", &kNullable, R"({"a":null,"a":"x"})", std::nullopt},
    {"nullable_array", &kNullable, R"([null,"x"])", V{no, "x"}},
    {"nullable_array_short", &kNullable, R"([null])", std::nullopt},
    {"nullable_number", &kNullable, R"({"b":0})", std::nullopt},
};

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Records, StrictJsonTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A value already parsed reads as its text does, wherever the text can be parsed and says nothing
// that only a text can say.
TEST(StrictJson, ParsedValueReadsAsItsText) {
  // These cases are refused for what only the text carries (a byte-order mark, a repeated key, a
  // NUL byte). A parsed value carries no trace of them, so comparing it would expect a refusal the
  // value cannot show.
  const std::set<std::string> text_only = {"byte_order_mark", "known_key_twice", "nullable_twice_first_null",
                                           "nul_after_value", "nul_at_end", "nul_in_string"};
  int compared = 0;
  for (const Case& c : kCases) {
    if (text_only.count(c.name)) continue;
    // With exceptions off, nlohmann returns a discarded value instead of throwing. Texts it cannot
    // parse (comments, trailing text, empty input) are skipped rather than compared.
    const auto value = nlohmann::ordered_json::parse(c.text, nullptr, false);
    if (value.is_discarded()) continue;
    SCOPED_TRACE(c.name);
    ++compared;
    // Success is compared value for value; for refusals only the variant alternative is checked,
    // since the error kinds are covered by the next test.
    auto read = read_strict_value(value, *c.record);
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<StrictValues>(read));
      EXPECT_EQ(std::get<StrictValues>(read), *c.expected);
    } else {
      EXPECT_TRUE(std::holds_alternative<StrictValueError>(read));
    }
  }
  // A floor on compared cases, so a change to the filters cannot quietly skip most of the table.
  EXPECT_GE(compared, 35);
}

TEST(StrictJson, ParsedValueSaysWhyItIsNotTheRecord) {
  using K = StrictValueError::Kind;
  struct Expected {
    K kind;
    std::size_t field = 0;
    std::size_t length = 0;
    const char* found = nullptr;  // JSON pointer into the value, when `found` is set
  };
  // Each text is parsed with exceptions on (see below), so every text here must be valid JSON;
  // only its shape is wrong.
  const struct {
    const char* text;
    const StrictRecord* record;
    Expected expected;
  } cases[] = {
      {"5", &kRecord, {K::NotARecord, 0, 0, ""}},
      {R"("x")", &kSingle, {K::NotARecord, 0, 0, ""}},
      {R"({"tier":"s","file":1})", &kRecord, {K::WrongFieldType, 1, 0, "/file"}},
      {R"({"tier":null,"file":"f"})", &kRecord, {K::WrongFieldType, 0, 0, "/tier"}},
      {R"({"tier":"s","file":{"a":[1]}})", &kRecord, {K::WrongFieldType, 1, 0, "/file"}},
      // A wrong type is told at once, before a missing field.
      {R"({"file":2})", &kRecord, {K::WrongFieldType, 1, 0, "/file"}},
      // The first missing field in declared order.
      {R"({"hash":"h"})", &kRecord, {K::MissingField, 0}},
      {R"({"tier":"s"})", &kRecord, {K::MissingField, 1}},
      {R"(["s"])", &kRecord, {K::TooFewElements, 0, 1}},
      {R"([])", &kRecord, {K::TooFewElements, 0, 0}},
      {R"(["s","f","h","x","y"])", &kRecord, {K::TooManyElements, 0, 5}},
      // Elements up to the maximum are read first; the one past it is not looked at.
      {R"(["s",2,"h","x"])", &kRecord, {K::WrongFieldType, 1, 0, "/1"}},
      {R"(["s","f","h",5])", &kRecord, {K::TooManyElements, 0, 4}},
      {R"([null])", &kSingle, {K::WrongFieldType, 0, 0, "/0"}},
  };
  // The order of these checks follows the expected error, not the reader's internal order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No allow_exceptions flag here: a malformed text throws and fails the test instead of being
    // skipped.
    const auto value = nlohmann::ordered_json::parse(c.text);
    auto read = read_strict_value(value, *c.record);
    ASSERT_TRUE(std::holds_alternative<StrictValueError>(read));
    const auto& error = std::get<StrictValueError>(read);
    EXPECT_EQ(error.kind, c.expected.kind);
    EXPECT_EQ(error.field, c.expected.field);
    EXPECT_EQ(error.length, c.expected.length);
    // Compares addresses: found must point at the sub-value inside `value` itself, not at a copy.
    // The pointer "" names the whole value, as for NotARecord.
    if (c.expected.found) {
      EXPECT_EQ(error.found, &value[nlohmann::ordered_json::json_pointer(c.expected.found)]);
    } else {
      EXPECT_EQ(error.found, nullptr);
    }
  }
}

// For example, depth 3 gives "[[[]]]"; the text is built flat, so making it costs no recursion.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A skipped value is outside input too: up to the bound it is skipped, deeper (however deep) the
// document is unreadable, without building or walking anything that deep.
TEST(StrictJson, DeeplyNestedUnknownValueIsSkippedUpToTheBound) {
  // The enclosing object is one level, so kMaxJsonDepth - 1 arrays reach exactly kMaxJsonDepth
  // levels and must still read. kMaxJsonDepth arrays is one level past the bound.
  const auto record_with = [](size_t depth) { return R"({"x":)" + nested_arrays(depth) + R"(,"modelTier":"m"})"; };
  EXPECT_EQ(read_strict_record(record_with(kMaxJsonDepth - 1), kSingle), V{"m"});
  // The 10000 and 100000 depths check that refusal does not depend on how far past the bound the
  // text goes.
  for (size_t depth : {kMaxJsonDepth, size_t{10000}, size_t{100000}})
    EXPECT_EQ(read_strict_record(record_with(depth), kSingle), std::nullopt) << depth;
}

// A parsed value nested deeper than the bound is refused as its text is, skipped or not, and the
// reader walks no deeper than the bound however deep the value goes.
TEST(StrictJson, DeeplyNestedUnknownParsedValueIsReadAsItsText) {
  // Built by moves: copying a value this deep would itself recurse.
  const auto record_with = [](size_t depth) {
    // One array to start, plus depth - 1 wraps, gives depth arrays: for depth 3 the steps are []
    // then [[]] then [[[]]].
    nlohmann::ordered_json deep = nlohmann::ordered_json::array();
    for (size_t i = 1; i < depth; ++i) {
      nlohmann::ordered_json outer = nlohmann::ordered_json::array();
      // Moving the inner value into the new outer array avoids a deep copy at every step.
      outer.push_back(std::move(deep));
      deep = std::move(outer);
    }
    // The deep member last: growing the object copies the members it already holds.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["modelTier"] = "m";
    value["x"] = std::move(deep);
    return value;
  };
  // The object plus kMaxJsonDepth - 1 arrays is kMaxJsonDepth levels, the deepest that is kept.
  auto kept = read_strict_value(record_with(kMaxJsonDepth - 1), kSingle);
  ASSERT_TRUE(std::holds_alternative<StrictValues>(kept));
  EXPECT_EQ(std::get<StrictValues>(kept), V{"m"});
  for (size_t depth : {kMaxJsonDepth, size_t{1'000'000}}) {
    const auto value = record_with(depth);
    auto refused = read_strict_value(value, kSingle);
    ASSERT_TRUE(std::holds_alternative<StrictValueError>(refused)) << depth;
    // A too-deep unknown member makes the whole value NotARecord, not an error about any one
    // field.
    EXPECT_EQ(std::get<StrictValueError>(refused).kind, StrictValueError::Kind::NotARecord) << depth;
  }
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string lossy;
};

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ReplacesEachIllFormedSubpart) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  // Valid exactly when repair changes nothing, which ties the validator to the repairer case by
  // case.
  EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
}

// Spliced into literals by adjacent-string concatenation, and undefined right after the table so
// it cannot leak.
#define FFFD "\xEF\xBF\xBD"
// "a\x80" "b" is split because a hex escape takes every following hex digit, and b is one. Each
// ill-formed subpart becomes one replacement: a truncated prefix gives one, while in the
// surrogate, overlong and above_max cases each byte is replaced on its own.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "abc", "abc"},
    {"cyrillic_and_four_byte", "\xD0\x96\xF0\x9F\x98\x80", "\xD0\x96\xF0\x9F\x98\x80"},
    {"lone_continuation", "a\x80" "b", "a" FFFD "b"},
    {"truncated_three_byte", "\xE0\xA0" "b", FFFD "b"},
    {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
    {"overlong", "\xC0\xAF", FFFD FFFD},
    {"above_max", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
    {"truncated_at_end", "x\xF0\x9F\x98", "x" FFFD},
    {"invalid_lead", "\xFF\xFE", FFFD FFFD},
};
#undef FFFD

INSTANTIATE_TEST_SUITE_P(Bytes, Utf8Test, testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Nested documents: the same reader with a tree of shapes ----

using Kind = StrictShape::Kind;
// The shapes chain by address, so every one is a constexpr global that outlives any reader using
// it.
constexpr StrictShape kDocText = strict_scalar(Kind::Text);
constexpr StrictShape kDocInteger = strict_scalar(Kind::Integer);
constexpr StrictShape kDocNumber = strict_scalar(Kind::Number);
// The 255 reappears in the error texts below, which also show that negatives and floats are
// refused rather than converted.
constexpr StrictShape kDocByte = strict_unsigned(255);
constexpr StrictShape kDocIntegers = strict_list(&kDocInteger);
// The true flag requires each map key to be exactly one character: "ab" and "" are refused with
// "expected a character".
constexpr StrictShape kDocLetters = strict_map(&kDocIntegers, true);
constexpr StrictShape kDocNames = strict_map(&kDocInteger);
// The true flag marks byte as required; note may be absent.
constexpr StrictMember kInnerMembers[] = {{"byte", &kDocByte, true}, {"note", &kDocText}};
constexpr StrictShape kDocInner = strict_object(kInnerMembers);
constexpr StrictMember kDocMembers[] = {
    {"inner", &kDocInner, true}, {"n", &kDocNumber}, {"letters", &kDocLetters}, {"names", &kDocNames}};
constexpr StrictShape kDoc = strict_object(kDocMembers);

// Errors are compared as exact strings, so a change in wording breaks these cases.
TEST(StrictDocument, Cases) {
  struct Case {
    const char* name;
    std::string text;
    // Because null signals an error, no success case here can expect a null document.
    nlohmann::json value;  // null when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"minimal", R"({"inner":{"byte":7}})", {{"inner", {{"byte", 7}}}}, ""},
      {"everything", R"({"inner":{"byte":255,"note":"x"},"n":-1.5e1,"letters":{"a":[1,-2],"ж":[]},"names":{"x y":3}})",
       {{"inner", {{"byte", 255}, {"note", "x"}}}, {"n", -15.0}, {"letters", {{"a", {1, -2}}, {"ж", nlohmann::json::array()}}},
        {"names", {{"x y", 3}}}},
       ""},
      {"integers_are_numbers", R"({"inner":{"byte":1},"n":3})", {{"inner", {{"byte", 1}}}, {"n", 3.0}}, ""},
      {"unknown_keys_skipped_at_every_depth",
       R"({"x":1,"x":{"y":[{"z":1,"z":2}]},"inner":{"byte":1,"q":null,"q":[]}})", {{"inner", {{"byte", 1}}}}, ""},
      {"missing_nested_field", R"({"inner":{"note":"x"}})", nullptr, "missing field `byte`"},
      {"missing_top_field", R"({"n":1})", nullptr, "missing field `inner`"},
      {"duplicate_nested_field", R"({"inner":{"byte":1,"byte":1}})", nullptr, "duplicate field `byte`"},
      {"duplicate_top_field", R"({"inner":{"byte":1},"inner":{"byte":1}})", nullptr, "duplicate field `inner`"},
      {"duplicate_map_key", R"({"inner":{"byte":1},"names":{"a":1,"a":1}})", nullptr, "duplicate key `a`"},
      {"map_key_not_one_character", R"({"inner":{"byte":1},"letters":{"ab":[1]}})", nullptr,
       "invalid value: string \"ab\", expected a character"},
      {"map_key_empty", R"({"inner":{"byte":1},"letters":{"":[1]}})", nullptr,
       "invalid value: string \"\", expected a character"},
      {"unsigned_above_max", R"({"inner":{"byte":256}})", nullptr,
       "invalid value: integer `256`, expected an unsigned integer up to 255"},
      {"unsigned_negative", R"({"inner":{"byte":-1}})", nullptr,
       "invalid value: integer `-1`, expected an unsigned integer up to 255"},
      {"unsigned_float", R"({"inner":{"byte":1.0}})", nullptr,
       "invalid type: floating point `1.0`, expected an unsigned integer up to 255"},
      {"unsigned_string", R"({"inner":{"byte":"1"}})", nullptr,
       "invalid type: string \"1\", expected an unsigned integer up to 255"},
      {"integer_out_of_range", R"({"inner":{"byte":1},"names":{"a":9223372036854775808}})", nullptr,
       "invalid value: integer `9223372036854775808`, expected an integer"},
      {"integer_null", R"({"inner":{"byte":1},"names":{"a":null}})", nullptr, "invalid type: null, expected an integer"},
      {"text_number", R"({"inner":{"byte":1,"note":5}})", nullptr, "invalid type: integer `5`, expected a string"},
      {"number_bool", R"({"inner":{"byte":1},"n":true})", nullptr, "invalid type: boolean `true`, expected a number"},
      {"object_given_array", R"({"inner":[1]})", nullptr, "invalid type: sequence, expected an object"},
      {"list_given_object", R"({"inner":{"byte":1},"letters":{"a":{}}})", nullptr,
       "invalid type: map, expected an array"},
      {"nested_list_in_list", R"({"inner":{"byte":1},"letters":{"a":[[1]]}})", nullptr,
       "invalid type: sequence, expected an integer"},
      {"top_level_array", "[1]", nullptr, "invalid type: sequence, expected an object"},
      {"top_level_string", R"("x")", nullptr, "invalid type: string \"x\", expected an object"},
      {"byte_order_mark", "\xEF\xBB\xBF{}", nullptr, "byte-order mark before the JSON value"},
      {"nul_byte", std::string("{}\0", 3), nullptr, "NUL byte in the JSON text"},
      {"nested_to_the_bound", R"({"inner":{"byte":1},"x":)" + nested_arrays(kMaxJsonDepth - 1) + "}",
       {{"inner", {{"byte", 1}}}}, ""},
      {"nested_past_the_bound", R"({"inner":{"byte":1},"x":)" + nested_arrays(kMaxJsonDepth) + "}", nullptr,
       "nesting deeper than 128 levels"},
      {"nested_100000_deep", R"({"x":)" + nested_arrays(100000) + "}", nullptr, "nesting deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On success the result dereferences to the normalized document: unknown keys dropped, and
    // integers given for a Number shape become floating point (integers_are_numbers expects 3.0).
    auto read = read_strict_document(c.text, kDoc);
    if (c.value.is_null()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    } else {
      // The reader's error is streamed so an unexpected refusal explains itself.
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, c.value);
    }
  }
}

// Trailing text, an unclosed object, a stray comma and empty input each fail in the parser, so the
// error is the parser's own message, not one of the reader's.
TEST(StrictDocument, SyntaxErrorsAreTheParsersOwnText) {
  for (const char* text : {R"({"inner":{"byte":1}} x)", R"({"inner":{"byte":1})", "{,}", ""}) {
    auto read = read_strict_document(text, kDoc);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_NE(read.error().find("parse error"), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace vestrion
