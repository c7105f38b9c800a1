// The one reading of a command message, shared by the window and the headless driver.
#include "bridge/page_message.h"

#include <gtest/gtest.h>

#include "base/bounded_json.h"

namespace vestrion {
namespace {

using Payload = std::variant<json, std::vector<uint8_t>>;

struct MessageCase {
  const char* text;
  std::optional<std::string> cmd;  // nullopt: not a command message
  Payload payload;
};

TEST(PageMessage, ReadsTheCommandAndItsPayload) {
  const MessageCase cases[] = {
      {R"({"cmd":"load_settings","args":{"a":1}})", "load_settings", json{{"a", 1}}},
      {R"({"cmd":"load_settings"})", "load_settings", json(nullptr)},
      {R"({"cmd":"x","args":[1,"b"],"id":7})", "x", json::array({1, "b"})},
      {R"({"cmd":"x","bytes":"AAE=","args":{}})", "x", std::vector<uint8_t>{0, 1}},
      {R"({"cmd":"x","bytes":""})", "x", std::vector<uint8_t>{}},
      {R"({"cmd":"x","bytes":5,"args":"a"})", "x", json("a")},  // only a string is bytes
      {R"({"cmd":7})", std::nullopt, {}},
      {R"({"args":{}})", std::nullopt, {}},
      {R"(["cmd","x"])", std::nullopt, {}},
      {R"("x")", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto request = read_page_message(json::parse(c.text), nullptr);
    ASSERT_EQ(request.has_value(), c.cmd.has_value()) << c.text;
    if (!request) continue;
    EXPECT_EQ(request->cmd, *c.cmd) << c.text;
    EXPECT_EQ(request->payload, c.payload) << c.text;
  }
}

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every message is parsed with the nesting bound, so no value deeper than it reaches a command, a
// copy or a print; a deeper one is malformed however deep it goes.
TEST(PageMessage, NestingBeyondTheBoundIsNoMessage) {
  const auto with_id = [](size_t depth) { return R"({"cmd":"x","id":)" + nested_arrays(depth) + "}"; };
  const auto with_args = [](size_t depth) { return R"({"cmd":"x","args":)" + nested_arrays(depth) + "}"; };
  EXPECT_TRUE(parse_page_message(with_id(kMaxJsonDepth - 1)));
  EXPECT_TRUE(parse_page_message(with_args(kMaxJsonDepth - 1)));
  EXPECT_TRUE(parse_page_message(nested_arrays(kMaxJsonDepth)));
  for (const std::string& text : {with_id(kMaxJsonDepth), with_args(kMaxJsonDepth), nested_arrays(kMaxJsonDepth + 1),
                                  with_id(100000), with_args(100000), std::string(100000, '[')})
    EXPECT_EQ(parse_page_message(text), std::nullopt) << text.substr(0, 40);
}

TEST(PageMessage, ParsesOneJsonValue) {
  EXPECT_EQ(parse_page_message(R"( {"cmd":"x"} )"), json({{"cmd", "x"}}));
  for (const char* text : {"", "{", R"({"cmd":"x"} {})", "{\"cmd\":\"x\"}\n1", "nul"})
    EXPECT_EQ(parse_page_message(text), std::nullopt) << text;
}

TEST(PageMessage, Base64SkipsWhatIsNotInTheAlphabet) {
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},           {"e30=", "{}"},         {"aGVsbG8=", "hello"}, {"aGVsbG8", "hello"},
      {"aGVs\nbG8=", "hello"}, {"YWJj", "abc"}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : cases)
    EXPECT_EQ(base64_decode(text), std::vector<uint8_t>(bytes.begin(), bytes.end())) << text;
}

}  // namespace
}  // namespace vestrion
