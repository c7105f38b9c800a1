// Real models are shipped quantised, and their decode runs kernels of the CPU backend that the tiny
// F16 test models never reach: the quantised matrix products, the repacked weights and the large
// batch paths of a long prompt. A chat model quantised as real ones are answers through `generate`.
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "chat/generation.h"
#include "chat_test_support.h"
#include "model_test_shell.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct Format {
  const char* name;
  const char* file;
};

class QuantisedModel : public ModelFixture, public ::testing::WithParamInterface<Format> {};

TEST_P(QuantisedModel, AnswersALongQuestion) {
  fs::create_directories(app.local("models"));
  fs::copy_file(kChatModels / GetParam().file, app.local("models/model-s.gguf"));
  // With the built-in texts, a prompt of several hundred tokens: decoded in large batches.
  std::string question = "Как распределить доход между расходами, подушкой безопасности и вкладами?";
  for (int i = 0; i < 3; ++i) question += " " + question;

  auto box = std::make_shared<AnswerBox>();
  InvokeRequest request = make_request("generate", conversation(question, 8), box);
  ASSERT_TRUE(dispatch_command(app, request));
  const json answer = box->wait(kGenerationTimeout);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  std::string streamed;
  for (const json& piece : app.payloads(kGenerationTokenEvent)) streamed += piece.get<std::string>();
  EXPECT_EQ(answer["ok"], streamed);
}

INSTANTIATE_TEST_SUITE_P(Formats, QuantisedModel,
                         ::testing::Values(Format{"Q8_0", "chat-q8.gguf"}, Format{"Q4_K_M", "chat-q4k.gguf"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vestrion
