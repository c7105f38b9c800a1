// The arguments of `generate` as the page sends them: every rejection, worded as the page has
// always received it, comes before any work. No model is needed: none of these calls reaches one.
#include <gtest/gtest.h>

#include "chat/chat_message.h"
#include "chat/generation.h"
#include "in_process_shell.h"
#include "models/app_state.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

using testing::InProcessShell;
using testing::invoke;
using testing::TempDir;

// One rejected call: name becomes the test's name suffix, so each name must be unique and made
// only of letters, digits and underscores.
struct ArgumentCase {
  const char* name;
  json args;
  std::string error;  // the whole answer text
};

// Builds the whole expected answer text; for example, invalid("seed", "x") gives "invalid args
// `seed` for command `generate`: x".
std::string invalid(const char* key, const std::string& message) {
  return std::string("invalid args `") + key + "` for command `generate`: " + message;
}

// Built in a function: gtest makes parameter tables in every test process.
std::vector<ArgumentCase> argument_cases() {
  // One valid message, so a case built with `with` can fail only on the key it overrides or adds.
  const json ok_messages = json::array({json::object({{"role", "user"}, {"content", "Привет"}})});
  // update replaces or adds keys on the valid base; with({{"maxTokens", -1}}) keeps the good
  // messages and sets maxTokens to -1.
  auto with = [&](json extra) {
    json args = {{"messages", ok_messages}, {"maxTokens", 8}};
    args.update(extra);
    return args;
  };
  // maxTokens is a valid 8 here, so only the messages value can be at fault.
  auto messages = [](json list) { return json{{"messages", list}, {"maxTokens", 8}}; };
  // A payload that is not an object reads as if messages were missing. Arrays are accepted as
  // messages in the [role, content] form, so arrays of the wrong length or with non-string members
  // have their own texts. 4294967296 is one past the largest u32. An empty messages list passes at
  // this stage.
  return {
      {"no_arguments", json::object(), invalid("messages", "command generate missing required key messages")},
      {"payload_not_an_object", json::array(), invalid("messages", "command generate missing required key messages")},
      {"messages_absent", {{"maxTokens", 1}}, invalid("messages", "command generate missing required key messages")},
      {"messages_number", messages(5), invalid("messages", "invalid type: integer `5`, expected a sequence")},
      {"messages_object", messages(json::object()), invalid("messages", "invalid type: map, expected a sequence")},
      {"messages_null", messages(nullptr), invalid("messages", "invalid type: null, expected a sequence")},
      {"element_number", messages(json::array({7})), invalid("messages", "invalid type: integer `7`, expected struct ChatMessage")},
      {"element_string", messages(json::array({"user"})),
       invalid("messages", "invalid type: string \"user\", expected struct ChatMessage")},
      {"element_array_of_none", messages(json::array({json::array()})),
       invalid("messages", "invalid length 0, expected struct ChatMessage with 2 elements")},
      {"element_array_of_one", messages(json::array({json::array({"user"})})),
       invalid("messages", "invalid length 1, expected struct ChatMessage with 2 elements")},
      {"element_array_of_three", messages(json::array({json::array({"user", "a", "b"})})),
       invalid("messages", "invalid length 3, expected fewer elements in array")},
      {"element_array_non_string", messages(json::array({json::array({"user", 5})})),
       invalid("messages", "invalid type: integer `5`, expected a string")},
      {"element_array_short_non_string", messages(json::array({json::array({5})})),
       invalid("messages", "invalid type: integer `5`, expected a string")},
      {"content_missing", messages(json::array({json::object({{"role", "user"}})})), invalid("messages", "missing field `content`")},
      {"role_missing", messages(json::array({json::object({{"content", "x"}})})), invalid("messages", "missing field `role`")},
      {"role_number", messages(json::array({json::object({{"role", 1}, {"content", "x"}})})),
       invalid("messages", "invalid type: integer `1`, expected a string")},
      {"content_null", messages(json::array({json::object({{"role", "user"}, {"content", nullptr}})})),
       invalid("messages", "invalid type: null, expected a string")},
      {"second_element_bad", messages(json::array({json::object({{"role", "user"}, {"content", "x"}}), json::object({{"role", "user"}})})),
       invalid("messages", "missing field `content`")},
      {"max_tokens_absent", {{"messages", json::array()}},
       invalid("maxTokens", "command generate missing required key maxTokens")},
      {"max_tokens_negative", with({{"maxTokens", -1}}), invalid("maxTokens", "invalid value: integer `-1`, expected u32")},
      {"max_tokens_fraction", with({{"maxTokens", 1.5}}),
       invalid("maxTokens", "invalid type: floating point `1.5`, expected u32")},
      {"max_tokens_too_big", with({{"maxTokens", 4294967296u}}),
       invalid("maxTokens", "invalid value: integer `4294967296`, expected u32")},
      {"max_tokens_string", with({{"maxTokens", "8"}}), invalid("maxTokens", "invalid type: string \"8\", expected u32")},
      {"max_tokens_null", with({{"maxTokens", nullptr}}), invalid("maxTokens", "invalid type: null, expected u32")},
      {"seed_negative", with({{"seed", -5}}), invalid("seed", "invalid value: integer `-5`, expected u32")},
      {"seed_string", with({{"seed", "1"}}), invalid("seed", "invalid type: string \"1\", expected u32")},
      {"seed_too_big", with({{"seed", 4294967296u}}), invalid("seed", "invalid value: integer `4294967296`, expected u32")},
      {"assistant_id_number", with({{"assistantId", 3}}),
       invalid("assistantId", "invalid type: integer `3`, expected a string")},
      {"assistant_id_bool", with({{"assistantId", false}}),
       invalid("assistantId", "invalid type: boolean `false`, expected a string")},
      // Read in order: the first bad argument is the one reported.
      {"first_bad_argument_wins", {{"messages", 1}, {"maxTokens", -1}, {"seed", "x"}},
       invalid("messages", "invalid type: integer `1`, expected a sequence")},
      {"max_tokens_before_seed", {{"messages", json::array()}, {"maxTokens", -1}, {"seed", "x"}},
       invalid("maxTokens", "invalid value: integer `-1`, expected u32")},
  };
}

// The parameterized suite needs no fixture state; each case builds its own shell.
class GenerateArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Each case uses a fresh directory and shell, and the answer is compared whole, so a rejection
// that arrives late or is worded differently fails the test.
TEST_P(GenerateArguments, AreRejectedBeforeAnyWork) {
  const ArgumentCase& c = GetParam();
  TempDir dir;
  InProcessShell app(dir.path);
  EXPECT_EQ(invoke(app, "generate", c.args), (json{{"err", c.error}}));
}

// The generator returns the case's own name, so a failure names the case rather than an index.
INSTANTIATE_TEST_SUITE_P(Cases, GenerateArguments, ::testing::ValuesIn(argument_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A raw byte payload instead of JSON is reported under messages, the first key that is read.
TEST(GenerateArgumentsRaw, BytesPayloadIsRejected) {
  TempDir dir;
  InProcessShell app(dir.path);
  EXPECT_EQ(invoke(app, "generate", std::vector<uint8_t>{'{', '}'}),
            (json{{"err", invalid("messages", "command generate expected a value for key messages but the IPC call "
                                              "used a bytes payload")}}));
}

// Both message forms are accepted in one list. Key order in objects does not matter, extra keys
// with any value (even nested) are ignored, empty content is accepted, and an empty list reads as
// zero messages.
TEST(ChatMessages, AreReadInEitherFormExtraKeysIgnored) {
  const json value = json::array({
      json::object({{"role", "user"}, {"content", "a"}, {"timestamp", 1700000000}, {"id", {{"x", nullptr}}}}),
      json::array({"assistant", ""}),
      json::object({{"content", "c"}, {"role", "system"}}),
  });
  auto messages = ArgReader<std::vector<ChatMessage>>::read(value);
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ(*messages, (std::vector<ChatMessage>{{"user", "a"}, {"assistant", ""}, {"system", "c"}}));
  EXPECT_EQ(ArgReader<std::vector<ChatMessage>>::read(json::array())->size(), 0u);
}

TEST(CancelGeneration, AnswersNullAndCountsTheStop) {
  TempDir dir;
  InProcessShell app(dir.path);
  // The state is registered by hand so that the command finds an AppState to act on.
  auto state = std::make_shared<AppState>();
  app.store().manage(state);
  // Extra arguments are ignored and the answer is still ok with null.
  EXPECT_EQ(invoke(app, "cancel_generation", json::object()), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(app, "cancel_generation", json{{"extra", 1}}), (json{{"ok", nullptr}}));
  // generation_cancels counts both calls, while cancel_requested is still 1 after two calls, so it
  // is set rather than counted.
  EXPECT_EQ(state->generation_cancels.load(), 2u);
  EXPECT_EQ(state->cancel_requested.load(), 1);
}

}  // namespace
}  // namespace vestrion
