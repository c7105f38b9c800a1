// Generation through the whole program as the page meets it: the headless driver downloads the
// chat model from the loopback model server at start-up, then answers `generate` and
// `cancel_generation` lines, with "generation-token" events in between.
#include <gtest/gtest.h>

#include "chat/chat_prompt.h"
#include "chat/generation.h"
#include "chat_test_support.h"
#include "model_test_shell.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// All waits share the generation timeout, and each wait below is followed by a check for null, so
// a driver that goes quiet fails the test at that wait.
constexpr auto kTimeout = kGenerationTimeout;

// Each test gets its own temporary folder, model server and driver. start_with must run first,
// because driver stays empty until then and every helper dereferences it.
class ChatHeadless : public ::testing::Test {
 protected:
  // Starts the driver with `model` as the small tier's file on the model server and waits for the
  // start-up load.
  void start_with(const std::string& model) {
    // The server's folder and the driver's data folder both sit in tmp but apart, so the driver's
    // data folder holds no model file when it starts.
    server.start(tmp.path / "server");
    fs::copy_file(kChatModels / model, server.dir() / "model-s.gguf");
    // The manifest is written after the copy, so model-s.gguf is already in the server's folder
    // when it is written.
    server.write_manifest();
    // The first variable points the driver at this server. The second fixes the total memory it is
    // told about at 8589934592 bytes, which is 8 GiB.
    driver.emplace(tmp.path / "data", std::vector<std::string>{"VESTRION_TEST_MODEL_BASE_URL=" + server.base_url(),
                                                               "VESTRION_TEST_TOTAL_MEMORY=8589934592"});
    // Status events before ready are read and skipped. A failed state ends the test with the
    // status in the message, and a missed event ends it through the null check.
    for (;;) {
      const json status = driver->wait_event("model-status", kTimeout);
      ASSERT_FALSE(status.is_null());
      if (status["state"] == "ready") break;
      ASSERT_NE(status["state"], "failed") << status;
    }
  }

  // The answer without its id: {"ok":..} or {"err":..}.
  json answer(int id) {
    // Answers are matched by id, so one call's answer can be awaited while others are still
    // streaming. A line that is not an object comes back unchanged and so fails any comparison
    // with an ok or err object.
    json line = driver->wait_answer(id, kTimeout);
    if (line.is_object()) line.erase("id");
    return line;
  }
  // Blocks until this call's answer, so pieces() can be read right after it returns.
  json generate(json args) { return answer(driver->send("generate", std::move(args))); }

  // The pieces streamed, in order; with `before`, only those printed before that call's answer.
  std::vector<std::string> pieces(std::optional<int> before = std::nullopt, std::optional<int> after = std::nullopt) {
    std::vector<std::string> out;
    // Lines carrying an id are taken as answers, and lines without one as events. For the lines
    // [piece One, answer 3, piece two, answer 4], before = 3 stops at answer 3 and gives [One].
    // after = 3 starts counting past answer 3 and gives [two], and with neither both pieces come
    // back.
    bool counting = !after;
    for (const json& line : driver->lines()) {
      if (!line.is_object()) continue;
      if (line.contains("id")) {
        if (before && line["id"] == *before) break;
        if (after && line["id"] == *after) counting = true;
        continue;
      }
      // Only generation-token events count. A line without an event key reads as empty and is
      // skipped, and each payload is one piece as a string.
      if (counting && line.value("event", "") == kGenerationTokenEvent) out.push_back(line["payload"].get<std::string>());
    }
    return out;
  }

  // The first piece of a generation that has begun to stream.
  void wait_for_first_piece() { ASSERT_FALSE(driver->wait_event(kGenerationTokenEvent, kTimeout).is_null()); }

  // Members are destroyed in reverse order, so the driver goes before the server, and both go
  // before the temporary folder they live in.
  TempDir tmp;
  test::ModelServer server;
  // Optional so that start_with can create it only after the server holds the model.
  std::optional<Headless> driver;
};

// The second turn uses the [role, content] array form of a message beside user_turn's form. The
// streamed pieces must equal kStory one for one, and the answer must be their concatenation.
TEST_F(ChatHeadless, ConversationStreamsPiecesWhoseConcatenationIsTheAnswer) {
  start_with("chat-story.gguf");
  const json messages = json::array({user_turn("Привет"), json::array({"assistant", "Здравствуйте!"}),
                                     user_turn("Как начать копить?")});
  EXPECT_EQ(generate(json{{"messages", messages}, {"maxTokens", 100}, {"seed", 7}, {"assistantId", "plan"}}),
            (json{{"ok", joined(kStory)}}));
  EXPECT_EQ(pieces(), kStory);
}

// Ж is two bytes in UTF-8 and arrives over two tokens, yet the stream must carry it as one piece
// and never as half a character.
TEST_F(ChatHeadless, CharacterSplitAcrossTwoTokensArrivesWhole) {
  start_with("chat-split.gguf");
  EXPECT_EQ(generate(conversation("Привет", 100)), (json{{"ok", "OkЖ!"}}));
  EXPECT_EQ(pieces(), (std::vector<std::string>{"Ok", "Ж", "!"}));
}

// A model whose first token ends the reply gives an empty answer, as does maxTokens 0 with no
// messages. Neither call streams an event.
TEST_F(ChatHeadless, EndTokenFirstAndMaxTokensZeroAnswerEmptyWithoutEvents) {
  start_with("chat-end.gguf");
  EXPECT_EQ(generate(conversation("Привет", 100)), (json{{"ok", ""}}));
  EXPECT_EQ(generate(json{{"messages", json::array()}, {"maxTokens", 0}}), (json{{"ok", ""}}));
  EXPECT_TRUE(pieces().empty());
}

TEST_F(ChatHeadless, MaxTokensZeroSendsNoEvent) {
  start_with("chat-story.gguf");
  // This call runs before the two-token one. pieces() over both calls then holding only One and
  // two proves that the zero call streamed nothing.
  EXPECT_EQ(generate(conversation("Привет", 0)), (json{{"ok", ""}}));
  EXPECT_EQ(generate(conversation("Привет", 2)), (json{{"ok", "One two"}}));
  EXPECT_EQ(pieces(), (std::vector<std::string>{"One", " two"}));
}

TEST_F(ChatHeadless, NulInAMessageIsRejectedWithItsOffset) {
  start_with("chat-story.gguf");
  // The prompt for no messages is the system turn plus the assistant prefix. Removing the prefix
  // leaves the system turn's length, which is where the first user turn begins.
  const size_t system_turn =
      build_chat_prompt({}, std::nullopt, std::nullopt, std::nullopt).size() - kAssistantPrefix.size();
  // The NUL follows the 17 bytes of the user turn's header and the 2 bytes of ab. The offset is
  // therefore the system turn's length plus 19, a byte position in the whole prompt.
  const size_t offset = system_turn + std::string("<|im_start|>user\nab").size();
  // The length 4 keeps the NUL and the c. Built from the literal alone, the string would end
  // before the NUL.
  EXPECT_EQ(generate(conversation(std::string("ab\0c", 4), 5)),
            (json{{"err", "nul byte found in provided data at position: " + std::to_string(offset)}}));
  // The rejection comes before any token is streamed.
  EXPECT_TRUE(pieces().empty());
}

TEST_F(ChatHeadless, CancelMidStreamResolvesWithExactlyThePiecesSent) {
  start_with("chat-talk.gguf");
  // A budget of 20000 tokens keeps the generation running until the cancel, and the size check
  // below confirms it stopped short of that budget.
  const int id = driver->send("generate", opening("Расскажи про вклады", 20000));
  // Waiting for a piece makes the cancel land on a generation that is already streaming.
  wait_for_first_piece();
  // cancel_generation answers ok with null. The text comes on the generate call's own answer.
  EXPECT_EQ(driver->call("cancel_generation", json::object())["ok"], nullptr);
  const json got = answer(id);
  ASSERT_TRUE(got.contains("ok")) << got;
  // Only the pieces before this call's answer belong to it.
  const auto sent = pieces(id);
  EXPECT_FALSE(sent.empty());
  EXPECT_LT(sent.size(), 20000u);
  EXPECT_EQ(got["ok"].get<std::string>(), joined(sent));
  // Nothing more arrives after the answer.
  EXPECT_EQ(pieces().size(), sent.size());
}

TEST_F(ChatHeadless, CancelStopsTheGenerationWaitingForTheModelButNotALaterOne) {
  start_with("chat-talk.gguf");
  const int running = driver->send("generate", opening("первый", 20000));
  wait_for_first_piece();
  // When the cancel is sent, running is streaming and waiting is queued behind it. later is sent
  // after the cancel, so the cancel must stop the first two and not it.
  const int waiting = driver->send("generate", opening("второй", 20000));
  EXPECT_EQ(driver->call("cancel_generation", json::object())["ok"], nullptr);
  const int later = driver->send("generate", opening("третий", 4));
  const json first = answer(running);
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(first["ok"].get<std::string>(), joined(pieces(running)));
  // The queued call answers empty and streams nothing.
  EXPECT_EQ(answer(waiting), (json{{"ok", ""}}));
  // waiting streamed no pieces, so every piece after running's answer belongs to later.
  const json third = answer(later);
  ASSERT_TRUE(third.contains("ok")) << third;
  // Everything streamed after the first answer is the later call's.
  EXPECT_EQ(third["ok"].get<std::string>(), joined(pieces(std::nullopt, running)));
}

TEST_F(ChatHeadless, ReloadStopsTheRunningGenerationAndTheWaitingOneAndTheModelComesBack) {
  start_with("chat-talk.gguf");
  const int running = driver->send("generate", opening("первый", 20000));
  wait_for_first_piece();
  const int waiting = driver->send("generate", opening("второй", 20000));
  // reload_model answers ok with null, and both generations then end through the reload.
  EXPECT_EQ(answer(driver->send("reload_model", json::object())), (json{{"ok", nullptr}}));
  const json first = answer(running);
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(first["ok"].get<std::string>(), joined(pieces(running)));
  // Either it found the slot emptied by the reload, or it ran on the reloaded model and stopped at
  // its first check; it never streams.
  const json second = answer(waiting);
  EXPECT_TRUE(second == (json{{"ok", ""}}) || second == (json{{"err", kModelUnloaded}})) << second;
  // No piece arrives after running's answer, so the waiting call streamed nothing in either
  // outcome.
  EXPECT_EQ(pieces().size(), pieces(running).size());
  // The reload's own load ends ready, and generations run again.
  for (;;) {
    // The reload brings fresh model-status events. This loop waits for ready and does not stop on
    // failed.
    const json status = driver->wait_event("model-status", kTimeout);
    ASSERT_FALSE(status.is_null());
    if (status["state"] == "ready") break;
  }
  // A short generation after ready shows that calls run again on the reloaded model.
  const json after = generate(opening("снова", 3));
  ASSERT_TRUE(after.contains("ok")) << after;
}

TEST_F(ChatHeadless, TwoGenerationsAtOnceAreAnsweredInTurn) {
  start_with("chat-story.gguf");
  const int five = driver->send("generate", conversation("Как платить ипотеку?", 5));
  // Both are sent before either answer is awaited, so the driver holds two generations at once.
  const int three = driver->send("generate", conversation("Что такое вклад?", 3));
  const json a = answer(five);
  const json b = answer(three);
  EXPECT_EQ(a, (json{{"ok", "One two three four five"}}));
  EXPECT_EQ(b, (json{{"ok", "One two three"}}));
  // Whichever went first, its pieces all came before its answer and before any of the other's.
  const auto before_five = pieces(five);
  const auto before_three = pieces(three);
  // The call answered first has fewer pieces before its answer. If five ran first, pieces(five)
  // has 5 and pieces(three) has 5 + 3 = 8.
  const bool five_first = before_five.size() < before_three.size();
  EXPECT_EQ(five_first ? before_five.size() : before_three.size(), five_first ? 5u : 3u);
  std::vector<std::string> expected(kStory.begin(), kStory.begin() + (five_first ? 5 : 3));
  // The whole stream is the first call's prefix of kStory followed by the second's, both from the
  // story's start. With five first, that is kStory[0..5) then kStory[0..3).
  expected.insert(expected.end(), kStory.begin(), kStory.begin() + (five_first ? 3 : 5));
  EXPECT_EQ(pieces(), expected);
}

TEST_F(ChatHeadless, SeedZeroAndNoSeedGiveDifferentReplies) {
  start_with("chat-talk.gguf");
  // Only the sampling differs between these calls.
  const json base = opening("Как накопить на отпуск?", 12);
  json seeded = base;
  // Seed 0 counts as a seed: the two calls with it must agree, and the call with no seed must
  // differ from them.
  seeded["seed"] = 0;
  const json a = generate(seeded);
  const json b = generate(seeded);
  const json greedy = generate(base);
  ASSERT_TRUE(a.contains("ok")) << a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a, greedy);
}

TEST_F(ChatHeadless, ArgumentErrorsReachThePageAsTheyAlwaysWere) {
  start_with("chat-end.gguf");
  // Builds the exact error text the page receives for a bad argument key.
  auto invalid = [](const char* key, const std::string& message) {
    return json{{"err", std::string("invalid args `") + key + "` for command `generate`: " + message}};
  };
  // Each case breaks one key: a missing messages, a message object without content, a one-element
  // message array, a negative or fractional maxTokens, and a non-string assistantId.
  EXPECT_EQ(generate(json{{"maxTokens", 1}}), invalid("messages", "command generate missing required key messages"));
  EXPECT_EQ(generate(json{{"messages", json::array({json::object({{"role", "user"}})})}, {"maxTokens", 1}}),
            invalid("messages", "missing field `content`"));
  EXPECT_EQ(generate(json{{"messages", json::array({json::array({"user"})})}, {"maxTokens", 1}}),
            invalid("messages", "invalid length 1, expected struct ChatMessage with 2 elements"));
  EXPECT_EQ(generate(json{{"messages", json::array()}, {"maxTokens", -1}}),
            invalid("maxTokens", "invalid value: integer `-1`, expected u32"));
  EXPECT_EQ(generate(json{{"messages", json::array()}, {"maxTokens", 1.5}}),
            invalid("maxTokens", "invalid type: floating point `1.5`, expected u32"));
  EXPECT_EQ(generate(json{{"messages", json::array()}, {"maxTokens", 1}, {"assistantId", 2}}),
            invalid("assistantId", "invalid type: integer `2`, expected a string"));
  // The largest maxTokens is taken: the model's context bounds the reply.
  EXPECT_EQ(generate(json{{"messages", json::array()}, {"maxTokens", 4294967295u}}), (json{{"ok", ""}}));
  // Written raw so that it carries a bytes payload in place of JSON arguments, under the chosen id
  // 99.
  driver->send_raw(R"({"id":99,"cmd":"generate","bytes":"e30="})");
  EXPECT_EQ(answer(99), invalid("messages", "command generate expected a value for key messages but the IPC call used "
                                            "a bytes payload"));
  // Accepted: extra keys, null seed and assistant id.
  EXPECT_EQ(generate(json{{"messages", json::array({json::object({{"role", "user"}, {"content", "x"}, {"at", 1}})})},
                          {"maxTokens", 1},
                          {"seed", nullptr},
                          {"assistantId", nullptr},
                          {"extra", true}}),
            (json{{"ok", ""}}));
  // None of these calls streamed an event. The rejected ones stop before generation, and the
  // accepted ones meet chat-end's immediate end.
  EXPECT_TRUE(pieces().empty());
}

}  // namespace
}  // namespace vestrion
