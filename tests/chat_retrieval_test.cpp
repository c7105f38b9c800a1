// Chat grounded in retrieval as the composition root wires them: the passages the built-in
// knowledge base gives for a question reach the prompt the model decodes.
#include <gtest/gtest.h>

#include <mutex>

#include "app/dispatcher.h"
#include "app/modules.h"
#include "app/setup_app.h"
#include "chat/chat_prompt.h"
#include "chat/chat_service.h"
#include "chat/generation.h"
#include "chat_test_support.h"
#include "generation_recorder.h"
#include "model_test_shell.h"
#include "rag/retrieval.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A question the built-in documents answer (the emergency fund).
constexpr const char* kQuestion = "Как создать финансовую подушку безопасности и сколько откладывать?";

// The start-up's wiring alone: every module's Wire steps, in the order setup_app runs them.
Status run_wiring(Shell& app) {
  std::vector<Module> wiring;
  for (const Module& module : app_modules()) {
    Module only{module.name, {}, {}};
    for (const StartupStep& step : module.startup)
      if (step.phase == StartupPhase::Wire) only.startup.push_back(step);
    wiring.push_back(std::move(only));
  }
  return run_startup(app, wiring);
}

TEST(ChatWiring, ChatRetrievesFromTheBuiltInKnowledgeBase) {
  TempDir tmp;
  InProcessShell app(tmp.path);
  ASSERT_TRUE(run_wiring(app));
  const std::vector<std::string> queries = {kQuestion};
  const auto passages = chat_service(app).retrieve(queries);
  ASSERT_FALSE(passages.empty());
  EXPECT_EQ(passages, retrieve_context(app, queries));
  // A chat service made before the wiring would generate without passages: the start refuses it.
  InProcessShell early(tmp.path);
  (void)chat_service(early);
  EXPECT_FALSE(run_wiring(early));
}

class ChatRetrieval : public ModelFixture {};

TEST_F(ChatRetrieval, GeneratePromptHoldsThePassagesRetrievedForTheQuestion) {
  // The scripted model: its reply, and so the rewritten search query, is known ("OkЖ!").
  fs::create_directories(app.local("models"));
  fs::copy_file(kChatModels / "chat-split.gguf", app.local("models/model-s.gguf"));
  testing::GenerationRecorder probe;
  ChatDependencies dependencies = chat_dependencies(app);
  // What the wired retrieval was asked and answered, watched from outside.
  std::mutex mu;
  std::vector<std::vector<std::string>> asked;
  std::vector<std::string> answered;
  dependencies.retrieve = [&mu, &asked, &answered, wired = dependencies.retrieve](const std::vector<std::string>& q,
                                                                                const StopCheck& stopped) {
    auto passages = wired(q, stopped);
    std::lock_guard lock(mu);
    asked.push_back(q);
    answered = passages;
    return passages;
  };
  dependencies.probe = &probe;
  ASSERT_TRUE(register_chat_service(app, std::move(dependencies)));

  auto box = std::make_shared<AnswerBox>();
  InvokeRequest request = make_request("generate", conversation(kQuestion, 0), box);
  ASSERT_TRUE(dispatch_command(app, request));
  ASSERT_EQ(box->wait(kGenerationTimeout), (json{{"ok", ""}}));

  std::lock_guard lock(mu);
  ASSERT_EQ(asked, (std::vector<std::vector<std::string>>{{kQuestion, "OkЖ!"}}));
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered, retrieve_context(app, asked[0]));
  // The best passage is the knowledge base's section on the emergency fund.
  EXPECT_NE(answered[0].find("подушк"), std::string::npos) << answered[0];

  std::string context = answered[0];
  for (size_t i = 1; i < answered.size(); ++i) context.append(kContextSeparator).append(answered[i]);
  const std::string expected = build_chat_prompt({{"user", kQuestion}}, std::nullopt, context, std::nullopt);
  const auto prompts = probe.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  PoisonGuard slot(model_slot(app));
  std::string text(expected.size() * 2, '\0');
  const int32_t n = llama_detokenize(llama_model_get_vocab(slot->get()), prompts[0].data(),
                                     static_cast<int32_t>(prompts[0].size()), text.data(),
                                     static_cast<int32_t>(text.size()), false, true);
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  EXPECT_EQ(text, expected);
  for (const std::string& passage : answered) EXPECT_NE(text.find(passage), std::string::npos) << passage;
}

}  // namespace
}  // namespace vestrion
