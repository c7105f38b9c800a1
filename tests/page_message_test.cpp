// The one reading of a command message, shared by the window and the headless driver.
#include "bridge/page_message.h"

#include <gtest/gtest.h>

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
