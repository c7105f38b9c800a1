#include "base/strict_json.h"

#include <gtest/gtest.h>

namespace vestrion {
namespace {

// Shaped like the records the core reads: two required texts and an optional one; one optional
// text with an array form of at most one element; two texts where null means absent.
constexpr StrictField kRecordFields[] = {{"tier", true}, {"file", true}, {"hash"}};
constexpr StrictRecord kRecord{kRecordFields, 2, 3};
constexpr StrictField kSingleFields[] = {{"modelTier"}};
constexpr StrictRecord kSingle{kSingleFields, 0, 1};
constexpr StrictField kNullableFields[] = {{"a", false, true}, {"b", false, true}};
constexpr StrictRecord kNullable{kNullableFields, 2, 2};

using V = StrictValues;
const std::optional<std::string> no;

const std::string kNul(1, '\0');

struct Case {
  const char* name;
  const StrictRecord* record;
  std::string text;
  std::optional<V> expected;
};

class StrictJsonTest : public testing::TestWithParam<Case> {};

TEST_P(StrictJsonTest, Reads) {
  const Case& c = GetParam();
  EXPECT_EQ(read_strict_record(c.text, *c.record), c.expected) << c.text;
}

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

INSTANTIATE_TEST_SUITE_P(Records, StrictJsonTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StrictJson, DeeplyNestedUnknownValueIsSkipped) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(read_strict_record(R"({"x":)" + deep + R"(,"modelTier":"m"})", kSingle), V{"m"});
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
  EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
}

#define FFFD "\xEF\xBF\xBD"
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

}  // namespace
}  // namespace vestrion
