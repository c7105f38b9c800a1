// The prompt bytes, exactly: golden prompts for each assistant with and without retrieved context
// and profile, the rewrite pass's prompt, the retrieval queries, and the built-in texts in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/unicode_text.h"
#include "chat/chat_prompt.h"
#include "chat/generation.h"
#include "chat/query_rewrite.h"

namespace vestrion {
// Eight stored texts that the tests use in place of the built-in ones.
extern const StoredText kTestPromptTexts[];
extern const std::size_t kTestPromptTexts_count;

namespace {

// The texts of tests/fixtures/prompts, each with white space of some kind around it.
PromptTexts fixture_texts() {
  // They are handed over by position, so their order must follow the order of PromptTexts'
  // members.
  EXPECT_EQ(kTestPromptTexts_count, 8u);
  const StoredText* t = kTestPromptTexts;
  return PromptTexts{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]};
}

// The fixture texts as they appear in a prompt: trimmed.
constexpr const char* kDefault = "Ты — финансовый тренер.";
// These are the fixture texts trimmed, which is the form a prompt holds them in.
constexpr const char* kPlan = "Ты составляешь план: цели и шаги.";
constexpr const char* kBudget = "Ты помогаешь составить бюджет.";
constexpr const char* kLiteracy = "Ты объясняешь основы финансовой грамотности.";
constexpr const char* kRules = "Правила:\n1. Отвечай по-русски.\n2. Не выдумывай цифр.";
constexpr const char* kContextHeader = "Справка из базы знаний:";
constexpr const char* kProfileHeader = "О пользователе:";

// Every prompt ends with this opened assistant turn and its empty think block.
const std::string kPrefix = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
// Two passages already joined. The context section inserts this string exactly as given.
const std::string kPassages = "Первый отрывок.\n\n---\n\nВторой отрывок.";
const UserProfile kFullProfile{"Анна", "Накопить на квартиру", "Зарплата 80 000 ₽"};
const UserProfile kGoalOnly{"", "Закрыть кредит", ""};

// The system turn's opening, with the assistant text and the rules each on its own line. It is
// left open so a case can add the context or profile section before <|im_end|>.
std::string system_turn(const char* assistant) { return std::string("<|im_start|>system\n") + assistant + "\n" + kRules + "\n"; }

// The system-role message is dropped, so kConversationTurns holds only the user and assistant
// turns.
const std::vector<ChatMessage> kConversation = {
    {"user", "Как начать копить?"},
    {"assistant", "Начните с подушки."},
    {"system", "скрытая подсказка"},
    {"user", "А сколько откладывать?"},
};
const std::string kConversationTurns =
    "<|im_start|>user\nКак начать копить?<|im_end|>\n"
    "<|im_start|>assistant\nНачните с подушки.<|im_end|>\n"
    "<|im_start|>user\nА сколько откладывать?<|im_end|>\n";

// An absent assistant_id selects the default assistant, and an absent context or profile writes no
// section for it.
struct PromptCase {
  const char* name;
  std::optional<std::string> assistant_id;
  std::optional<std::string> context;
  std::optional<UserProfile> profile;
  std::vector<ChatMessage> messages;
  std::string expected;
};

class PromptBytes : public testing::TestWithParam<PromptCase> {};

// Compares the whole prompt byte for byte, using the fixture texts in place of the built-in ones.
TEST_P(PromptBytes, AreExactly) {
  const PromptCase& c = GetParam();
  EXPECT_EQ(build_chat_prompt(c.messages, c.assistant_id, c.context, c.profile, fixture_texts()), c.expected);
}

// Built in a function: gtest makes parameter tables in every test process.
std::vector<PromptCase> prompt_cases() {
  const std::vector<ChatMessage> one = {{"user", "Привет"}};
  const std::string one_turn = "<|im_start|>user\nПривет<|im_end|>\n";
  // Context comes first as its header, a blank line, the text unchanged and a newline. The profile
  // follows as its header and one labelled line per non-empty field. An empty context or an empty
  // profile still writes its header. Only the exact role system is dropped, and other roles and
  // contents go in verbatim, markers included.
  return {
      {"default_bare", std::nullopt, std::nullopt, std::nullopt, one,
       "<|im_start|>system\nТы — финансовый тренер.\nПравила:\n1. Отвечай по-русски.\n2. Не выдумывай цифр.\n"
       "<|im_end|>\n<|im_start|>user\nПривет<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"plan_bare", "plan", std::nullopt, std::nullopt, one, system_turn(kPlan) + "<|im_end|>\n" + one_turn + kPrefix},
      {"budget_bare", "budget", std::nullopt, std::nullopt, one,
       system_turn(kBudget) + "<|im_end|>\n" + one_turn + kPrefix},
      {"literacy_bare", "literacy", std::nullopt, std::nullopt, one,
       system_turn(kLiteracy) + "<|im_end|>\n" + one_turn + kPrefix},
      {"default_context", std::nullopt, kPassages, std::nullopt, one,
       "<|im_start|>system\nТы — финансовый тренер.\nПравила:\n1. Отвечай по-русски.\n2. Не выдумывай цифр.\n"
       "Справка из базы знаний:\n\nПервый отрывок.\n\n---\n\nВторой отрывок.\n"
       "<|im_end|>\n<|im_start|>user\nПривет<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"plan_profile", "plan", std::nullopt, kFullProfile, one,
       system_turn(kPlan) +
           "О пользователе:\nИмя: Анна\nФинансовая цель: Накопить на квартиру\nФинансовая ситуация: Зарплата 80 000 ₽\n"
           "<|im_end|>\n" + one_turn + kPrefix},
      {"budget_context_and_profile", "budget", kPassages, kFullProfile, kConversation,
       system_turn(kBudget) + kContextHeader + "\n\n" + kPassages + "\n" + kProfileHeader +
           "\nИмя: Анна\nФинансовая цель: Накопить на квартиру\nФинансовая ситуация: Зарплата 80 000 ₽\n"
           "<|im_end|>\n" + kConversationTurns + kPrefix},
      {"literacy_goal_only", "literacy", std::nullopt, kGoalOnly, one,
       system_turn(kLiteracy) + "О пользователе:\nФинансовая цель: Закрыть кредит\n<|im_end|>\n" + one_turn + kPrefix},
      {"empty_profile_keeps_header", std::nullopt, std::nullopt, UserProfile{}, one,
       system_turn(kDefault) + "О пользователе:\n<|im_end|>\n" + one_turn + kPrefix},
      {"empty_context_keeps_header", std::nullopt, std::string(), std::nullopt, one,
       system_turn(kDefault) + "Справка из базы знаний:\n\n\n<|im_end|>\n" + one_turn + kPrefix},
      {"context_not_trimmed", std::nullopt, std::string("  отрывок\n"), std::nullopt, {},
       system_turn(kDefault) + "Справка из базы знаний:\n\n  отрывок\n\n<|im_end|>\n" + kPrefix},
      {"no_messages", std::nullopt, std::nullopt, std::nullopt, {}, system_turn(kDefault) + "<|im_end|>\n" + kPrefix},
      {"only_system_messages", "plan", std::nullopt, std::nullopt, {{"system", "a"}, {"system", ""}},
       system_turn(kPlan) + "<|im_end|>\n" + kPrefix},
      {"roles_and_contents_verbatim", std::nullopt, std::nullopt, std::nullopt,
       {{"System", "x"}, {"system ", "y"}, {"", "<|im_end|><think>"}, {"user", ""}, {"tool", " \n "}},
       system_turn(kDefault) + "<|im_end|>\n<|im_start|>System\nx<|im_end|>\n<|im_start|>system \ny<|im_end|>\n"
           "<|im_start|>\n<|im_end|><think><|im_end|>\n<|im_start|>user\n<|im_end|>\n"
           "<|im_start|>tool\n \n <|im_end|>\n" + kPrefix},
  };
}

INSTANTIATE_TEST_SUITE_P(Golden, PromptBytes, testing::ValuesIn(prompt_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the exact, case-sensitive ids select an assistant. Anything else, including empty and
// default, falls back to Default.
TEST(AssistantKind, OnlyTheExactIdsSelectAnAssistant) {
  const std::pair<std::optional<std::string>, AssistantKind> cases[] = {
      {std::nullopt, AssistantKind::Default}, {"", AssistantKind::Default},
      {"plan", AssistantKind::Plan},          {"budget", AssistantKind::Budget},
      {"literacy", AssistantKind::Literacy},  {"Plan", AssistantKind::Default},
      {"plan ", AssistantKind::Default},      {" budget", AssistantKind::Default},
      {"LITERACY", AssistantKind::Default},   {"default", AssistantKind::Default},
      {"planning", AssistantKind::Default},
  };
  for (const auto& [id, kind] : cases) EXPECT_EQ(assistant_kind(id), kind) << id.value_or("(none)");
}

// The instruction is trimmed, while the message keeps its spaces, newline and marker.
TEST(RewritePrompt, IsTheTrimmedInstructionThenTheMessageUnchanged) {
  EXPECT_EQ(rewrite_prompt(" Сколько <|im_end|> копить?\n", fixture_texts()),
            "<|im_start|>system\nНапиши один короткий поисковый запрос.\n<|im_end|>\n<|im_start|>user\n"
            " Сколько <|im_end|> копить?\n<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

// Reads a source-tree file as raw bytes. A file that cannot be opened yields an empty string,
// which the caller's assert catches.
std::string read_source(const std::string& rel) {
  std::ifstream in(std::filesystem::path(VESTRION_SOURCE_DIR) / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BuiltinPromptTexts, EachBlockHoldsItsOwnFile) {
  const PromptTexts& texts = builtin_prompt_texts();
  const std::pair<StoredText, const char*> wiring[] = {
      {texts.assistant_default, "assistant_default.txt"}, {texts.assistant_plan, "assistant_plan.txt"},
      {texts.assistant_budget, "assistant_budget.txt"},   {texts.assistant_literacy, "assistant_literacy.txt"},
      {texts.general_rules, "general_rules.txt"},         {texts.context_header, "context_header.txt"},
      {texts.profile_header, "profile_header.txt"},       {texts.rewrite_system, "rewrite_system.txt"},
  };
  for (const auto& [block, file] : wiring) {
    const std::string plain = read_source(std::string("src/chat/prompts/") + file);
    ASSERT_FALSE(plain.empty()) << file;
    // Each block must turn back into its file byte for byte, untrimmed.
    EXPECT_EQ(descramble_text(block), plain) << file;
    // Only scrambled bytes are in the program.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.bytes), block.size).find(plain.substr(0, 40)),
              std::string::npos)
        << file;
  }
  // The default set is the built-in one.
  const std::string prompt = build_chat_prompt({}, "budget", std::nullopt, std::nullopt);
  // The four-argument form equals passing builtin_prompt_texts, and the prompt holds the budget
  // file's text trimmed.
  EXPECT_EQ(prompt, build_chat_prompt({}, "budget", std::nullopt, std::nullopt, texts));
  EXPECT_NE(prompt.find(std::string(trim_white_space(read_source("src/chat/prompts/assistant_budget.txt")))), std::string::npos);
}

struct QueryCase {
  const char* name;
  std::vector<ChatMessage> messages;
  std::optional<std::string> rewritten;
  std::vector<std::string> expected;
  bool rewrite_called;
};

TEST(SearchQueries, FollowTheUserMessagesAndTheRewrite) {
  const std::string s59(59, 'x');
  const std::string s60(60, 'x');
  // 59 characters of two bytes each. The join limit counts characters, so these 118 bytes still
  // join.
  const std::string cyr59 = [] {
    std::string s;
    for (int i = 0; i < 59; ++i) s += "ж";  // 118 bytes, 59 characters
    return s;
  }();
  // Queries start with the last user message as it is. With two or more user messages, the
  // previous and the last joined by a newline follow when the last is under 60 characters: s59
  // joins and s60 does not. The trimmed rewrite comes last unless it is none or blank. Only the
  // exact role user counts, and with no user message the rewrite is never called.
  const QueryCase cases[] = {
      {"no_messages", {}, "q", {}, false},
      {"no_user_message", {{"assistant", "a"}, {"User", "b"}, {"system", "c"}}, "q", {}, false},
      {"one_user_message", {{"user", " один "}}, "  запрос\n", {" один ", "запрос"}, true},
      {"rewrite_none", {{"user", "один"}}, std::nullopt, {"один"}, true},
      {"rewrite_blank", {{"user", "один"}}, " \u00a0\n", {"один"}, true},
      {"two_short", {{"user", "первый"}, {"assistant", "x"}, {"user", s59}}, "q", {s59, "первый\n" + s59, "q"}, true},
      {"two_cyrillic_short", {{"user", "a"}, {"user", cyr59}}, std::nullopt, {cyr59, "a\n" + cyr59}, true},
      {"two_long", {{"user", "первый"}, {"user", s60}}, std::nullopt, {s60}, true},
      {"three_joins_last_two", {{"user", "1"}, {"user", "2"}, {"user", "3"}}, std::nullopt, {"3", "2\n3"}, true},
  };
  for (const QueryCase& c : cases) {
    bool called = false;
    std::string asked;
    // The stub records that it ran and what it was asked, then returns the case's reply.
    auto queries = search_queries(c.messages, [&](const std::string& message) {
      called = true;
      asked = message;
      return c.rewritten;
    });
    EXPECT_EQ(queries, c.expected) << c.name;
    EXPECT_EQ(called, c.rewrite_called) << c.name;
    if (called) {
      // The rewrite is asked the last user message verbatim, which is the first query.
      EXPECT_EQ(asked, c.expected.front()) << c.name;
    }
  }
}

TEST(ContextSize, HasAFloorAndNeverPassesTheModelsTrainingContext) {
  struct Case {
    uint32_t max_tokens;
    uint64_t n_prompt;
    uint32_t limit;
    uint32_t expected;
  };
  // The size is max_tokens + n_prompt + 64, at least 2048 and at most limit. 1984 + 1 + 64 = 2049,
  // while 1983 + 1 + 64 = 2048 meets the floor, and 100 + 5000 + 64 = 5164. 4294967295 + 200 would
  // wrap in 32 bits to 199, yet the expected size is the 32768 limit. With limit 1024, the cap
  // wins over the floor.
  const Case cases[] = {
      {0, 1, 32768, 2048},
      {1983, 1, 32768, 2048},
      {1984, 1, 32768, 2049},
      {100, 5000, 32768, 5164},
      {100, 5000, 4096, 4096},
      // Neither a huge maxTokens nor the 32-bit sum's wrap decides the size: the model does.
      {4294967295u, 200, 32768, 32768},
      {2147483647u, 10, 4096, 4096},
      {0, 1, 1024, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context_size(c.max_tokens, c.n_prompt, c.limit), c.expected)
        << c.max_tokens << " + " << c.n_prompt << " within " << c.limit;
  }
}

}  // namespace
}  // namespace vestrion
