// The reply decoder, fed token by token: what each token's bytes give out.
#include <gtest/gtest.h>

#include "chat/streaming_decoder.h"

namespace vestrion {
namespace {

using namespace std::string_literals;

// This is the UTF-8 encoding of U+FFFD, the replacement character; adjacent literals concatenate
// with it.
#define FFFD "\xEF\xBF\xBD"

// tokens and pieces are paired by index: pieces[i] is what decode returns right after tokens[i].
struct DecoderCase {
  const char* name;
  std::vector<std::string> tokens;  // the bytes of each token, in order
  std::vector<std::string> pieces;  // what each token gives out
};

// From these rows: an unfinished sequence gives an empty piece until it completes; if another byte
// interrupts it, one FFFD replaces the unfinished sequence. A byte mark at the very start is
// dropped, or switches the decoder to UTF-16 little- or big-endian.
const DecoderCase kCases[] = {
    {"ascii", {"Hello", ", ", "world"}, {"Hello", ", ", "world"}},
    {"character_split_in_two", {"Ok", "\xD0", "\x96!"}, {"Ok", "", "Ж!"}},
    {"four_bytes_in_four_tokens", {"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "\xF0\x9F\x98\x80"}},
    {"unfinished_then_ascii", {"\xD0", "a"}, {"", FFFD "a"}},
    {"lone_continuation", {"a\x80", "b"}, {"a" FFFD, "b"}},
    {"invalid_bytes", {"\xC0\xAF"}, {FFFD FFFD}},
    {"surrogate_encoded", {"\xED\xA0\x80"}, {FFFD FFFD FFFD}},
    {"above_max", {"\xF4\x90"}, {FFFD FFFD}},
    {"truncated_three_byte_then_lead", {"\xE2\x82", "\xE2\x82\xAC"}, {"", FFFD "€"}},
    {"utf8_mark_dropped", {"\xEF\xBB\xBF" "Ok"}, {"Ok"}},
    {"utf8_mark_across_tokens", {"\xEF", "\xBB", "\xBF", "Ok"}, {"", "", "", "Ok"}},
    {"utf8_mark_only_at_start", {"a", "\xEF\xBB\xBF"}, {"a", "\xEF\xBB\xBF"}},
    {"not_a_mark", {"\xEF", "\xBB", "a"}, {"", "", FFFD "a"}},
    {"mark_start_then_other", {"\xEF\xBC\x81"}, {"\xEF\xBC\x81"}},
    // UTF-16 units hold NUL bytes: these texts carry their length.
    {"utf16le_mark", {"\xFF\xFE", "A\x00"s, "\x16\x04"}, {"", "A", "Ж"}},
    {"utf16be_mark", {"\xFE\xFF", "\x00"s, "A\x04\x16"}, {"", "", "AЖ"}},
    {"utf16le_surrogate_pair", {"\xFF\xFE", "\x3D\xD8", "\x00\xDE"s}, {"", "", "\xF0\x9F\x98\x80"}},
    {"utf16le_lone_high_surrogate", {"\xFF\xFE\x3D\xD8" "A\x00"s}, {FFFD "A"}},
    {"utf16le_lone_low_surrogate", {"\xFF\xFE\x00\xDE" "B\x00"s}, {FFFD "B"}},
    {"ff_without_fe", {"\xFF", "A"}, {"", FFFD "A"}},
    {"fe_without_ff", {"\xFE" "B"}, {FFFD "B"}},
};

#undef FFFD

class StreamingDecoderCases : public testing::TestWithParam<DecoderCase> {};

// Each case gets a new decoder, so buffered bytes never carry over from one case to the next.
TEST_P(StreamingDecoderCases, GiveEachCharacterWithTheTokenThatCompletesIt) {
  const DecoderCase& c = GetParam();
  StreamingDecoder decoder;
  std::vector<std::string> pieces;
  for (const std::string& token : c.tokens) pieces.push_back(decoder.decode(token));
  EXPECT_EQ(pieces, c.pieces);
}

// Each case's name becomes its test name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Tokens, StreamingDecoderCases, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vestrion
