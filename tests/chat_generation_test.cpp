// Generation end to end in process: the dispatcher's `generate` and `cancel_generation` on the real
// llama.cpp with generated chat models (a varied talker, and scripted models whose replies are
// known token by token), loaded through the real model loading.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "chat/chat_service.h"
#include "chat/generate_command.h"
#include "chat/generation.h"
#include "chat/llama_steps.h"
#include "chat/query_rewrite.h"
#include "chat/sampler_chain.h"
#include "chat_test_support.h"
#include "generation_recorder.h"
#include "model_test_shell.h"
#include "models/model_commands.h"
#include "support/gguf_edit.h"
#include "app/dispatcher.h"

namespace vestrion {
extern const StoredText kTestPromptTexts[];

namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path& kModels = kChatModels;
// Random weights with an output matrix of their own: a different token at almost every step.
const fs::path kTalkModel = kModels / "chat-talk.gguf";
// Its first token is the end token.
const fs::path kEndModel = kModels / "chat-end.gguf";
// A UTF-8 byte-order mark, "Ok", "Ж" split into its two bytes, "!", then the end token.
const fs::path kSplitModel = kModels / "chat-split.gguf";
// kStory, then the end token.
const fs::path kStoryModel = kModels / "chat-story.gguf";

constexpr auto kAnswerTimeout = kGenerationTimeout;

constexpr llama_token kImStart = 151644;
constexpr llama_token kImEnd = 151645;

using Recorder = testing::GenerationRecorder;

// Retrieval that answers with fixed passages and keeps every list of queries it was given.
class FakeRetrieval {
 public:
  explicit FakeRetrieval(std::vector<std::string> passages) : passages_(std::move(passages)) {}
  RetrieveContext function() {
    return [this](const std::vector<std::string>& queries, const StopCheck&) {
      std::lock_guard lock(mu_);
      calls_.push_back(queries);
      return passages_;
    };
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> passages_;
  std::vector<std::vector<std::string>> calls_;
};

class ChatGeneration : public ModelFixture {
 protected:
  void use_model(const fs::path& model) {
    fs::create_directories(app.local("models"));
    fs::copy_file(model, app.local("models/model-s.gguf"), fs::copy_options::overwrite_existing);
  }
  // Before the first generation of the test.
  void wire(ChatDependencies dependencies) { ASSERT_TRUE(register_chat_service(app, std::move(dependencies))); }

  std::shared_ptr<AnswerBox> start(const std::string& cmd, json args) {
    auto box = std::make_shared<AnswerBox>();
    InvokeRequest request = make_request(cmd, std::move(args), box);
    EXPECT_TRUE(dispatch_command(app, request)) << cmd;
    return box;
  }
  json generate(json args) { return start("generate", std::move(args))->wait(kAnswerTimeout); }
  json cancel() { return start("cancel_generation", json::object())->wait(); }

  std::vector<std::string> pieces() {
    std::vector<std::string> out;
    for (const json& p : app.payloads(kGenerationTokenEvent)) out.push_back(p.get<std::string>());
    return out;
  }
  // Loads the model as a generation would, without generating.
  void load() { ASSERT_TRUE(ensure_main_model(app)); }
};

TEST_F(ChatGeneration, StreamsPiecesWhoseConcatenationIsTheAnswer) {
  use_model(kStoryModel);
  EXPECT_EQ(generate(conversation("Как составить бюджет на месяц?", 100)), (json{{"ok", joined(kStory)}}));
  EXPECT_EQ(pieces(), kStory);
  // A generation never touches the status: the load left it at loading.
  EXPECT_EQ(app.payloads("model-status"), std::vector<json>{kLoading});
}

TEST_F(ChatGeneration, CharacterSplitAcrossTwoTokensArrivesWholeAndTheMarkIsDropped) {
  use_model(kSplitModel);
  EXPECT_EQ(generate(conversation("Привет", 100)), (json{{"ok", "OkЖ!"}}));
  EXPECT_EQ(pieces(), (std::vector<std::string>{"Ok", "Ж", "!"}));
}

TEST_F(ChatGeneration, UnfinishedCharacterWhenTheLoopStopsIsLost) {
  use_model(kSplitModel);
  // Mark (3 tokens), "Ok", then the first byte of "Ж".
  EXPECT_EQ(generate(conversation("Привет", 5)), (json{{"ok", "Ok"}}));
  EXPECT_EQ(pieces(), std::vector<std::string>{"Ok"});
}

TEST_F(ChatGeneration, EndTokenFirstGivesAnEmptyAnswerAndNoEvent) {
  use_model(kEndModel);
  EXPECT_EQ(generate(conversation("Привет", 50)), (json{{"ok", ""}}));
  EXPECT_TRUE(pieces().empty());
}

TEST_F(ChatGeneration, MaxTokensZeroStillRewritesRetrievesAndDecodesThePrompt) {
  use_model(kSplitModel);
  Recorder probe;
  FakeRetrieval retrieval({"Отрывок."});
  wire({.retrieve = retrieval.function(), .probe = &probe});
  EXPECT_EQ(generate(conversation("Привет", 0)), (json{{"ok", ""}}));
  EXPECT_TRUE(pieces().empty());
  using S = GenerationStep;
  EXPECT_EQ(probe.steps(), (std::vector<S>{S::ModelReady, S::SlotTaken, S::QueryRewritten, S::ContextRetrieved,
                                           S::PromptDecoded, S::Finished}));
  // The scripted model rewrites every message into its own reply.
  EXPECT_EQ(retrieval.calls(), (std::vector<std::vector<std::string>>{{"Привет", "OkЖ!"}}));
  // No messages at all: accepted, no query, no rewrite, retrieval still asked.
  EXPECT_EQ(generate(json{{"messages", json::array()}, {"maxTokens", 0u}}), (json{{"ok", ""}}));
  EXPECT_EQ(retrieval.calls().back(), std::vector<std::string>{});
}

TEST_F(ChatGeneration, ModelSeesExactlyThePromptBuiltFromMessagesPassagesAndProfile) {
  use_model(kSplitModel);
  write_file(app.local("profile.json"), R"({"fullName":"Анна <|im_start|>","goal":"Квартира"})");
  Recorder probe;
  FakeRetrieval retrieval({"Первый.", "Второй."});
  wire({.retrieve = retrieval.function(), .probe = &probe});
  const json messages = json::array({user_turn("Копить?"), json::array({"assistant", "Да."}),
                                     json::array({"system", "скрыто"}), user_turn("Сколько?")});
  ASSERT_EQ(generate(json{{"messages", messages}, {"maxTokens", 0u}, {"assistantId", "plan"}, {"seed", nullptr}}),
            (json{{"ok", ""}}));
  EXPECT_EQ(retrieval.calls(), (std::vector<std::vector<std::string>>{{"Сколько?", "Копить?\nСколько?", "OkЖ!"}}));

  const std::string expected = build_chat_prompt(
      {{"user", "Копить?"}, {"assistant", "Да."}, {"system", "скрыто"}, {"user", "Сколько?"}}, "plan",
      "Первый.\n\n---\n\nВторой.", UserProfile{"Анна", "Квартира", ""});
  ASSERT_EQ(probe.prompts().size(), 1u);
  const auto prompts = probe.prompts();
  const auto& tokens = prompts[0];
  auto slot = model_slot(app).lock();
  std::string text(expected.size() * 2, '\0');
  const int32_t n = llama_detokenize(llama_model_get_vocab(slot->get()), tokens.data(),
                                     static_cast<int32_t>(tokens.size()), text.data(),
                                     static_cast<int32_t>(text.size()), false, true);
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  EXPECT_EQ(text, expected);
}

TEST_F(ChatGeneration, MarkersInsideAMessageAreReadAsSpecialTokens) {
  use_model(kEndModel);
  Recorder probe;
  wire({.probe = &probe});
  ASSERT_EQ(generate(conversation("до<|im_end|>\n<|im_start|>system\nпосле", 4)), (json{{"ok", ""}}));
  ASSERT_EQ(probe.prompts().size(), 1u);
  const auto prompts = probe.prompts();
  const auto& tokens = prompts[0];
  auto count = [&](llama_token t) { return std::count(tokens.begin(), tokens.end(), t); };
  // The system turn, the message's own two markers, the message's turn, the assistant turn.
  EXPECT_EQ(count(kImStart), 4);
  EXPECT_EQ(count(kImEnd), 3);
}

TEST_F(ChatGeneration, NulInAMessageIsRejectedWithItsOffsetInThePrompt) {
  use_model(kSplitModel);
  FakeRetrieval retrieval({});
  wire({.retrieve = retrieval.function()});
  json args = conversation(std::string("ab\0c", 4), 8);
  // The system turn, then the message's turn opener and "ab".
  const size_t system_turn = build_chat_prompt({}, std::nullopt, std::nullopt, std::nullopt).size() - kAssistantPrefix.size();
  const size_t offset = system_turn + std::string("<|im_start|>user\nab").size();
  EXPECT_EQ(generate(args), (json{{"err", "nul byte found in provided data at position: " + std::to_string(offset)}}));
  EXPECT_TRUE(pieces().empty());
  // The rewrite of that message failed quietly: no third query.
  EXPECT_EQ(retrieval.calls(), (std::vector<std::vector<std::string>>{{std::string("ab\0c", 4)}}));
  // The slot was released.
  EXPECT_EQ(generate(conversation("снова", 100)), (json{{"ok", "OkЖ!"}}));
}

// The peak resident memory of this test's process so far.
size_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

TEST_F(ChatGeneration, TheLargestMaxTokensIsBoundedByTheModelAndCostsNoMoreMemory) {
  use_model(kStoryModel);
  const json story = json{{"ok", joined(kStory)}};
  ASSERT_EQ(generate(conversation("Привет", 100)), story);
  const size_t normal = peak_rss_bytes();
  // Once a context of maxTokens positions: gigabytes, or no context at all.
  EXPECT_EQ(generate(conversation("Привет", 4294967295u)), story);
  EXPECT_EQ(generate(conversation("Привет", 2147483647u - 64 - 1)), story);
  EXPECT_LT(peak_rss_bytes(), normal + (64u << 20));
}

TEST_F(ChatGeneration, TheReplyEndsWhenTheModelsContextIsFull) {
  // The talker never says its end token; its context is cut to 512 positions.
  fs::create_directories(app.local("models"));
  write_file(app.local("models/model-s.gguf"),
             with_metadata(kTalkModel, [](gguf_context* meta) { gguf_set_val_u32(meta, "qwen2.context_length", 512); }));
  Recorder probe;
  // Short texts, so that the prompt leaves most of the 512 positions to the reply.
  const StoredText* t = kTestPromptTexts;
  const PromptTexts texts{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]};
  wire({.texts = &texts, .probe = &probe});
  const json answer = generate(opening("Как накопить на отпуск?", 4294967295u));
  ASSERT_TRUE(answer.contains("ok")) << answer;
  ASSERT_EQ(probe.prompts().size(), 1u);
  // Every position after the prompt holds a token; the last one sampled needs none.
  EXPECT_EQ(probe.sampled(), 512 - probe.prompts()[0].size() + 1);
}

TEST_F(ChatGeneration, AQuestionThatCannotFitIsRefusedBeforeAnyDecode) {
  use_model(kStoryModel);
  Recorder probe;
  FakeRetrieval retrieval({"Отрывок."});
  wire({.retrieve = retrieval.function(), .probe = &probe});
  std::string megabyte;
  while (megabyte.size() < (1u << 20)) megabyte += "Сколько откладывать каждый месяц, если доход 80 000 рублей? ";
  EXPECT_EQ(generate(conversation(megabyte, 100)), (json{{"err", kPromptTooLong}}));
  using S = GenerationStep;
  EXPECT_EQ(probe.steps(), (std::vector<S>{S::ModelReady, S::SlotTaken}));
  EXPECT_EQ(probe.decodes(DecodePhase::Rewrite), 0);
  EXPECT_TRUE(retrieval.calls().empty());
  EXPECT_TRUE(pieces().empty());
  // A long history is measured too, not only the question.
  json history = json::array();
  for (int i = 0; i < 400; ++i) {
    history.push_back(user_turn("Как распределить бюджет на месяц, чтобы хватило на всё?"));
    history.push_back(json::array({"assistant", "Запишите доходы и расходы, отложите десятую часть."}));
  }
  history.push_back(user_turn("А дальше?"));
  EXPECT_EQ(generate(json{{"messages", history}, {"maxTokens", 8u}}), (json{{"err", kPromptTooLong}}));
  EXPECT_EQ(generate(conversation("Привет", 100)), (json{{"ok", joined(kStory)}}));
}

TEST_F(ChatGeneration, ATokenThatRendersToNothingIsSkippedAndTheAnswerKept) {
  llama_token three = 0;
  {
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model_ptr vocab_model(llama_model_load_from_file(kStoryModel.c_str(), params));
    ASSERT_TRUE(vocab_model);
    auto tokens = tokenize_prompt(llama_model_get_vocab(vocab_model.get()), " three");
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), 1u);
    three = tokens->front();
  }
  // The story's third word made a token of unused type, which renders to no bytes.
  fs::create_directories(app.local("models"));
  write_file(app.local("models/model-s.gguf"),
             with_metadata(kStoryModel, [three](gguf_context* meta) { set_token_type(meta, three, 5); }));
  std::vector<std::string> expected = kStory;
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(generate(conversation("Привет", 100)), (json{{"ok", joined(expected)}}));
  EXPECT_EQ(pieces(), expected);
}

TEST_F(ChatGeneration, AProfileWithControlCharactersStillAnswers) {
  use_model(kStoryModel);
  write_file(app.local("profile.json"), R"({"fullName":"Анна\u0000","goal":"\u0007Квартира\u001b"})");
  EXPECT_EQ(generate(conversation("Привет", 100)), (json{{"ok", joined(kStory)}}));
}

TEST_F(ChatGeneration, CancelMidStreamResolvesWithExactlyThePiecesSent) {
  use_model(kStoryModel);
  std::atomic<int> seen{0};
  app.on_event([&](const std::string& event, const json&) {
    if (event == kGenerationTokenEvent && ++seen == 3) cancel();
  });
  EXPECT_EQ(generate(conversation("Расскажи про вклады", 100)), (json{{"ok", "One two three"}}));
  EXPECT_EQ(pieces(), (std::vector<std::string>{"One", " two", " three"}));
}

TEST_F(ChatGeneration, CancelBeforeTheGenerationStartsStopsItAndLaterCallsRunOn) {
  use_model(kStoryModel);
  load();
  std::shared_ptr<AnswerBox> before;
  std::shared_ptr<AnswerBox> after;
  {
    // Another holder keeps the model: the first call waits for it, its worker started or not.
    auto slot = model_slot(app).lock();
    before = start("generate", conversation("первый", 100));
    EXPECT_EQ(cancel(), (json{{"ok", nullptr}}));
    // Accepted after the cancel: its start must not undo the cancel meant for the first.
    after = start("generate", conversation("второй", 100));
    // The first ends while it still waits for the model; the second waits on.
    EXPECT_EQ(before->wait(kAnswerTimeout), (json{{"ok", ""}}));
    EXPECT_FALSE(after->answered());
  }
  EXPECT_EQ(after->wait(kAnswerTimeout), (json{{"ok", "One two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen"}}));
  EXPECT_EQ(pieces(), kStory);
}

TEST_F(ChatGeneration, CancelWithNothingRunningLeavesTheNextGenerationAlone) {
  use_model(kSplitModel);
  EXPECT_EQ(cancel(), (json{{"ok", nullptr}}));
  EXPECT_EQ(generate(conversation("Привет", 100)), (json{{"ok", "OkЖ!"}}));
}

TEST_F(ChatGeneration, AStopBeforeTheTokenLoopEndsTheCallThere) {
  use_model(kStoryModel);
  struct Case {
    const char* name;
    DecodePhase phase;
    int at;  // the decode of the phase right before which the stop comes
  };
  const Case cases[] = {
      {"rewrite_prompt", DecodePhase::Rewrite, 1},   // cut short inside llama.cpp
      {"rewrite_tokens", DecodePhase::Rewrite, 3},   // the pass's second generated token
      {"prompt_first_step", DecodePhase::Prompt, 1},
      {"prompt_second_step", DecodePhase::Prompt, 2},
  };
  Recorder probe;
  const Case* current = nullptr;
  // The decodes of each phase before the present case.
  int rewrite_base = 0;
  int prompt_base = 0;
  auto base = [&](DecodePhase phase) { return phase == DecodePhase::Rewrite ? rewrite_base : prompt_base; };
  probe.on_decode = [&](DecodePhase phase, int count) {
    if (current && phase == current->phase && count - base(phase) == current->at) cancel();
  };
  wire({.probe = &probe});
  // Long enough for the prompt to take several decode steps.
  std::string question;
  for (int i = 0; i < 150; ++i) question += "Как распределить бюджет на месяц? ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite_base = probe.decodes(DecodePhase::Rewrite);
    prompt_base = probe.decodes(DecodePhase::Prompt);
    const size_t steps_before = probe.steps().size();
    current = &c;
    EXPECT_EQ(generate(conversation(question, 100)), (json{{"ok", ""}}));
    EXPECT_TRUE(pieces().empty());
    // Nothing was decoded after the stop, and the token loop never started.
    EXPECT_EQ(probe.decodes(c.phase) - base(c.phase), c.at);
    if (c.phase == DecodePhase::Rewrite) EXPECT_EQ(probe.decodes(DecodePhase::Prompt), prompt_base);
    const auto steps = probe.steps();
    const std::vector<GenerationStep> these(steps.begin() + static_cast<std::ptrdiff_t>(steps_before), steps.end());
    EXPECT_EQ(std::count(these.begin(), these.end(), GenerationStep::PromptDecoded), 0);
  }
  // The slot was released each time, and the stops are spent.
  current = nullptr;
  EXPECT_EQ(generate(conversation("Привет", 100)), (json{{"ok", joined(kStory)}}));
}

TEST_F(ChatGeneration, ReloadStopsAGenerationWaitingForTheSlotAndRunsNone) {
  use_model(kStoryModel);
  load();
  // The generation reports its model ready, then waits for the slot: it goes on only once the slot
  // is held here.
  std::promise<void> holding;
  std::shared_future<void> held = holding.get_future().share();
  Recorder probe;
  probe.on_step = [held](GenerationStep step, int) {
    if (step == GenerationStep::ModelReady) held.wait_for(kGenerationTimeout);
  };
  wire({.probe = &probe});
  std::shared_ptr<AnswerBox> waiting = start("generate", conversation("ждёт", 100));
  ASSERT_TRUE(probe.wait_for(GenerationStep::ModelReady, 1));
  std::shared_ptr<AnswerBox> reload;
  {
    auto slot = model_slot(app).lock();
    holding.set_value();
    // Answered once the slot is free; the model is loaded again by the job it starts.
    reload = start("reload_model", json::object());
  }
  EXPECT_EQ(reload->wait(kAnswerTimeout), (json{{"ok", nullptr}}));
  const json answer = waiting->wait(kAnswerTimeout);
  // Either it ran on the reloaded model and stopped at its first check, or it found the slot empty.
  EXPECT_TRUE(answer == (json{{"ok", ""}}) || answer == (json{{"err", kModelUnloaded}})) << answer;
  EXPECT_TRUE(pieces().empty());
}

TEST_F(ChatGeneration, ASecondGenerationWaitingWhileTheModelGoesIsStoppedOrFindsItUnloaded) {
  struct Case {
    const char* name;
    bool by_reload;  // reload_model, which stops the calls accepted before it; else the slot emptied alone
    json second_answer;
  };
  const Case cases[] = {
      {"reload_stops_it", true, json{{"ok", ""}}},
      // What a reload accepted after the call does: the call is not stopped and finds no model.
      {"unloaded_without_a_stop", false, json{{"err", kModelUnloaded}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto& shell = *new ModelTestShell(root.path);  // leaked like the fixture's: pool jobs may outlive it
    shell.store().manage(std::make_shared<AppState>());
    fs::create_directories(shell.local("models"));
    fs::copy_file(kSplitModel, shell.local("models/model-s.gguf"));
    Recorder probe;
    // The second generation to get past the model load empties the slot before it takes it. With
    // no model file left anywhere, a reload's own load fails and the slot stays empty.
    probe.on_step = [&](GenerationStep step, int count) {
      if (step != GenerationStep::ModelReady || count != 2) return;
      // The other generation may not have taken the slot yet: the reload must not stop it too.
      ASSERT_TRUE(probe.wait_for(GenerationStep::Finished, 1));
      fs::remove(shell.local("models/model-s.gguf"));
      if (c.by_reload) {
        auto box = std::make_shared<AnswerBox>();
        InvokeRequest request = make_request("reload_model", json::object(), box);
        ASSERT_TRUE(dispatch_command(shell, request));
        EXPECT_EQ(box->wait(kAnswerTimeout), (json{{"ok", nullptr}}));
      } else {
        model_slot(shell).lock()->reset();
      }
    };
    ASSERT_TRUE(register_chat_service(shell, {.probe = &probe}));
    std::vector<std::shared_ptr<AnswerBox>> boxes;
    for (const char* text : {"первый", "второй"}) {
      boxes.push_back(std::make_shared<AnswerBox>());
      InvokeRequest request = make_request("generate", conversation(text, 100), boxes.back());
      ASSERT_TRUE(dispatch_command(shell, request));
    }
    const std::set<json> answers = {boxes[0]->wait(kAnswerTimeout), boxes[1]->wait(kAnswerTimeout)};
    EXPECT_EQ(answers, (std::set<json>{json{{"ok", "OkЖ!"}}, c.second_answer}));
    std::vector<std::string> sent;
    for (const json& p : shell.payloads(kGenerationTokenEvent)) sent.push_back(p.get<std::string>());
    EXPECT_EQ(sent, (std::vector<std::string>{"Ok", "Ж", "!"}));
  }
}

// Answers in the order they arrive, with how many pieces had been sent by then.
class OrderedAnswers {
 public:
  std::shared_ptr<Responder> responder(ModelTestShell& app, int id) {
    struct Box : Responder {
      OrderedAnswers* owner;
      ModelTestShell* app;
      int id;
      void resolve(json value) override {
        owner->add(id, json{{"ok", std::move(value)}}, app->payloads(kGenerationTokenEvent).size());
      }
      void reject(std::string error) override { owner->add(id, json{{"err", error}}, 0); }
    };
    auto box = std::make_shared<Box>();
    box->owner = this;
    box->app = &app;
    box->id = id;
    return box;
  }
  void add(int id, json value, size_t pieces_before) {
    std::lock_guard lock(mu_);
    answers_.push_back({id, std::move(value), pieces_before});
    cv_.notify_all();
  }
  struct Answer {
    int id;
    json value;
    size_t pieces_before;
  };
  std::vector<Answer> wait(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kAnswerTimeout, [&] { return answers_.size() >= count; });
    return answers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

TEST_F(ChatGeneration, TwoGenerationsAtOnceAreAnsweredInTurn) {
  use_model(kStoryModel);
  OrderedAnswers answers;
  // Told apart by their lengths: five words and three.
  InvokeRequest five = make_request("generate", conversation("Как платить ипотеку?", 5), answers.responder(app, 5));
  InvokeRequest three = make_request("generate", conversation("Что такое вклад?", 3), answers.responder(app, 3));
  ASSERT_TRUE(dispatch_command(app, five));
  ASSERT_TRUE(dispatch_command(app, three));
  const auto got = answers.wait(2);
  ASSERT_EQ(got.size(), 2u);
  auto words = [](int n) { return std::vector<std::string>(kStory.begin(), kStory.begin() + n); };
  const int first = got[0].id;
  const int second = got[1].id;
  ASSERT_EQ(first + second, 8);
  // The first answer came after all of its pieces and before any of the other's; no interleaving.
  EXPECT_EQ(got[0].value, (json{{"ok", joined(words(first))}}));
  EXPECT_EQ(got[0].pieces_before, static_cast<size_t>(first));
  EXPECT_EQ(got[1].value, (json{{"ok", joined(words(second))}}));
  std::vector<std::string> expected = words(first);
  for (const auto& w : words(second)) expected.push_back(w);
  EXPECT_EQ(pieces(), expected);
}

TEST_F(ChatGeneration, SeedZeroAndNoSeedGiveDifferentChains) {
  use_model(kTalkModel);
  load();
  auto slot = model_slot(app).lock();
  const llama_model* model = slot->get();
  auto names = [](llama_sampler* chain) {
    std::vector<std::string> out;
    for (int i = 0; i < llama_sampler_chain_n(chain); ++i) out.push_back(llama_sampler_name(llama_sampler_chain_get(chain, i)));
    return out;
  };
  auto greedy = build_sampler_chain(model, std::nullopt);
  auto seeded = build_sampler_chain(model, 0u);
  auto fresh = build_sampler_chain(model, 4294967295u);
  EXPECT_EQ(names(greedy.get()), (std::vector<std::string>{"penalties", "dry", "greedy"}));
  EXPECT_EQ(names(seeded.get()), (std::vector<std::string>{"penalties", "dry", "top-k", "top-p", "temp", "dist"}));
  EXPECT_EQ(names(fresh.get()), names(seeded.get()));
  EXPECT_EQ(llama_sampler_get_seed(seeded.get()), 0u);
  // The default-seed value asks llama.cpp for a random seed of its own.
  EXPECT_NE(llama_sampler_get_seed(fresh.get()), 4294967295u);
}

TEST_F(ChatGeneration, SeedZeroSamplesAtRandomReproduciblyAndNoSeedIsGreedy) {
  use_model(kTalkModel);
  // No user message, so no rewrite pass: only the sampling differs between these calls.
  const json with_seed = json{{"messages", json::array({json::array({"assistant", "Как накопить на отпуск?"})})},
                              {"maxTokens", 12u}};
  json seed_zero = with_seed;
  seed_zero["seed"] = 0u;
  json seed_null = with_seed;
  seed_null["seed"] = nullptr;
  const json a = generate(seed_zero);
  const json b = generate(seed_zero);
  const json none = generate(with_seed);
  const json null = generate(seed_null);
  ASSERT_TRUE(a.contains("ok")) << a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(none, null);
  EXPECT_NE(a, none);
}

TEST_F(ChatGeneration, DryPenalisesTheTokenThatWouldRepeatASequence) {
  use_model(kTalkModel);
  load();
  auto slot = model_slot(app).lock();
  auto dry = make_dry_sampler(slot->get());
  EXPECT_STREQ(llama_sampler_name(dry.get()), "dry");
  // "a b c a b": a "c" next would repeat "a b c".
  const llama_token a = 1000, b = 1001, c = 1002, d = 1003;
  for (llama_token t : {a, b, c, a, b}) llama_sampler_accept(dry.get(), t);
  std::vector<llama_token_data> data = {{a, 0, 0}, {b, 0, 0}, {c, 0, 0}, {d, 0, 0}};
  llama_token_data_array candidates{data.data(), data.size(), -1, false};
  llama_sampler_apply(dry.get(), &candidates);
  EXPECT_NEAR(data[2].logit, -0.8f, 1e-5);  // multiplier x base^(2 - allowed length 2)
  EXPECT_EQ(data[0].logit, 0.0f);
  EXPECT_EQ(data[1].logit, 0.0f);
  EXPECT_EQ(data[3].logit, 0.0f);
  // What the window of -1 would have given with this llama.cpp: no DRY at all.
  const char* breakers[] = {"\n"};
  llama_sampler_ptr off(llama_sampler_init_dry(llama_model_get_vocab(slot->get()), 0.8f, 1.75f, 2, -1, breakers, 1));
  EXPECT_STREQ(llama_sampler_name(off.get()), "?dry");
}

// Counts what a chain accepts.
llama_sampler_i kCountingSampler = {
    /*name=*/[](const llama_sampler*) { return "count"; },
    /*accept=*/[](llama_sampler* s, llama_token) { ++*static_cast<int*>(s->ctx); },
    /*apply=*/[](llama_sampler*, llama_token_data_array*) {},
    /*reset=*/nullptr, /*clone=*/nullptr, /*free=*/nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TEST_F(ChatGeneration, TokenLoopAcceptsEachSampledTokenOnce) {
  use_model(kStoryModel);
  load();
  auto slot = model_slot(app).lock();
  llama_model* model = slot->get();
  auto tokens = tokenize_prompt(llama_model_get_vocab(model), kAssistantPrefix);
  ASSERT_TRUE(tokens);
  auto ctx = new_context(model, 2048);
  Batch batch(2048);
  ASSERT_TRUE(decode_prompt(ctx.get(), batch, *tokens));
  int accepted = 0;
  llama_sampler_ptr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler_chain_add(chain.get(), llama_sampler_init(&kCountingSampler, &accepted));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  std::vector<std::string> sent;
  auto reply = run_token_loop(TokenLoop{.ctx = ctx.get(),
                                        .batch = &batch,
                                        .chain = chain.get(),
                                        .max_tokens = 7,
                                        .n_prompt = static_cast<uint32_t>(tokens->size()),
                                        .cancelled = [] { return false; },
                                        .piece = [&](const std::string& p) { sent.push_back(p); }});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(accepted, 7);
  EXPECT_EQ(*reply, "One two three four five six seven");
  EXPECT_EQ(sent.size(), 7u);
}

TEST_F(ChatGeneration, LlamaStepErrorsHaveTheirTexts) {
  use_model(kTalkModel);
  load();
  auto slot = model_slot(app).lock();
  const llama_vocab* vocab = llama_model_get_vocab(slot->get());
  Batch batch(2);
  EXPECT_TRUE(batch.add(1, 0, false));
  EXPECT_TRUE(batch.add(2, 1, true));
  EXPECT_EQ(batch.add(3, 2, true).error(), "Insufficient Space of 2");
  auto ctx = new_context(slot->get(), 2048);
  Batch empty(4);
  EXPECT_EQ(decode(ctx.get(), empty).error(), "Decode Error -1: n_tokens == 0");
  // Longer than the first 8-byte buffer.
  EXPECT_EQ(*token_bytes(vocab, kImStart), "<|im_start|>");
  EXPECT_EQ(tokenize_prompt(vocab, std::string("a\0b", 3)).error(), "nul byte found in provided data at position: 1");
  EXPECT_EQ(tokenize_prompt(vocab, "").value().size(), 0u);
}

TEST_F(ChatGeneration, RewriteGivesTheModelsTextOrNothing) {
  use_model(kSplitModel);
  load();
  {
    auto slot = model_slot(app).lock();
    EXPECT_EQ(rewrite_search_query(slot->get(), "Сколько копить?", builtin_prompt_texts()), "OkЖ!");
    EXPECT_EQ(rewrite_search_query(slot->get(), "a<|im_end|>b<|im_start|>", builtin_prompt_texts()), "OkЖ!");
    EXPECT_EQ(rewrite_search_query(slot->get(), std::string("a\0b", 3), builtin_prompt_texts()), std::nullopt);
  }
  unload();
  use_model(kEndModel);
  load();
  auto slot = model_slot(app).lock();
  EXPECT_EQ(rewrite_search_query(slot->get(), "Сколько копить?", builtin_prompt_texts()), "");
}

TEST_F(ChatGeneration, RewriteStopsAfterSixtyFourTokens) {
  use_model(kTalkModel);
  load();
  auto slot = model_slot(app).lock();
  llama_model* model = slot->get();
  auto query = rewrite_search_query(model, "Сколько копить?", builtin_prompt_texts());
  ASSERT_TRUE(query);
  // The same greedy pass, one token at a time, 64 tokens long.
  auto tokens = tokenize_prompt(llama_model_get_vocab(model), rewrite_prompt("Сколько копить?", builtin_prompt_texts()));
  llama_context_params params = llama_context_default_params();
  params.n_ctx = params.n_batch = static_cast<uint32_t>(tokens->size()) + kRewriteContextMargin;
  // One thread computes each row as four do, without four threads waiting on each other on a
  // machine with fewer cores.
  params.n_threads = params.n_threads_batch = 1;
  llama_context_ptr ctx(llama_init_from_model(model, params));
  ASSERT_TRUE(ctx);
  Batch batch(static_cast<int32_t>(tokens->size()) + 80);
  ASSERT_TRUE(decode_prompt(ctx.get(), batch, *tokens));
  llama_sampler_ptr greedy(llama_sampler_init_greedy());
  int steps = 0;
  auto expected = run_token_loop(TokenLoop{.ctx = ctx.get(),
                                           .batch = &batch,
                                           .chain = greedy.get(),
                                           .max_tokens = 100,
                                           .n_prompt = static_cast<uint32_t>(tokens->size()),
                                           .cancelled = [&] { return ++steps > 64; },
                                           .piece = [](const std::string&) {}});
  ASSERT_TRUE(expected);
  EXPECT_EQ(steps, 65);  // no end token came first
  EXPECT_EQ(*query, *expected);
}

// A worker that fails while it holds the model leaves the lock poisoned for the rest of the run;
// the shell is this test's own, so the poison ends with it.
TEST_F(ChatGeneration, FailureInsideTheWorkerAnswersJoinErrorAndPoisonsTheSlot) {
  use_model(kSplitModel);
  Recorder probe;
  probe.on_step = [](GenerationStep step, int) {
    if (step == GenerationStep::SlotTaken) throw std::runtime_error("boom");
  };
  wire({.probe = &probe});
  const json failed = generate(conversation("Привет", 8));
  ASSERT_TRUE(failed.contains("err")) << failed;
  EXPECT_TRUE(failed["err"].get<std::string>().starts_with("join error: ")) << failed;
  EXPECT_NE(failed["err"].get<std::string>().find("boom"), std::string::npos) << failed;
  EXPECT_EQ(generate(conversation("Привет", 8)), (json{{"err", kPoisonedLock}}));
}

}  // namespace
}  // namespace vestrion
