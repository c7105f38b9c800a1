// Commands from several threads at once, through the real dispatcher, after the program's own
// start-up (setup_app), on the generated chat model (the scripted story), embedding model and
// voice served by the loopback model server, with retrieval on (a small knowledge base, so that
// the first generation with the embedding model computes and writes its vector cache in a moment).
// Each client thread sends a seeded random mix of the chat, model and speech commands as a busy
// page would, one call at a time with short pauses; as in the window program, every call is
// handed to one window thread (where sync commands run), so the calls interleave there and on the
// async runtime and the blocking pool. Checked:
//   - every call is answered once, with an answer its command may give (a generation: the story or
//     a piece of it cut off by a stop, or the unloaded model's text); a watchdog ends the run,
//     listing the calls still unanswered, when one waits longer than any real work here takes;
//   - no crash; at the end a retry ends ready, a plain generation tells the story's start, the voice
//     still speaks, the vector cache on disk is whole, and no slot is poisoned;
//   - with a fault injected inside one slot (a task failing while it holds the lock), every call
//     is still answered, the commands that need that slot report the poisoned lock as such, the
//     others go on working, and no other slot is poisoned.
// setup_app initialises the process-wide llama backend, so each case runs in a fresh process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/setup_app.h"
#include "chat/generation.h"
#include "chat_test_support.h"
#include "crash_seed.h"
#include "model_test_shell.h"
#include "models/model_commands.h"
#include "rag/rag_state.h"
#include "rag/vector_cache.h"
#include "rag_test_support.h"
#include "speech/tts_slot.h"
#include "speech_test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AnswerBox;
using testing::json;

// Longer than any call takes here even behind a queue of loads on a machine loaded four times over
// (where one model download with its syncs, then the load, can take several seconds): a call
// older than this is stuck.
constexpr auto kStuckAfter = 90s;
constexpr auto kTraffic = 4s;
constexpr int kClients = 5;
constexpr size_t kInFlightPerClient = 3;
constexpr int kMaxUpdates = 2;
// Generations take model_slot one after another and each runs its rewrite, retrieval and prompt
// before it can see a stop (llama.cpp's four threads on a two-core machine make each of them take
// a second or more), so more of them waiting would only lengthen the drain after the traffic.
constexpr int kMaxGenerationsInFlight = 1;

const std::string kPoisoned = kPoisonedLock;

// A question the small knowledge base answers: retrieval embeds it and ranks the chunks.
constexpr const char* kQuestion = "Как создать подушку безопасности и сколько откладывать?";

// Where a fault is injected: a task fails while it holds this lock, as a failing generation, an
// embedding or a synthesis would.
enum class Slot { None, Model, Embed, Voice };

const char* slot_name(Slot slot) {
  switch (slot) {
    case Slot::None: return "none";
    case Slot::Model: return "model_slot";
    case Slot::Embed: return "embed_model_slot";
    case Slot::Voice: return "tts_slot";
  }
  return "?";
}

// The window's thread of the program: sync commands and the start-up hook run on it, in order.
class WindowThreadShell : public testing::ModelTestShell {
 public:
  explicit WindowThreadShell(const fs::path& root) : ModelTestShell(root) {
    std::thread window([this] { serve(); });
    window_ = window.get_id();
    window.detach();  // runs until the process ends, like the window's loop
  }

  bool on_window_thread() const override { return std::this_thread::get_id() == window_; }

  void post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(queue_mu_);
      queue_.push_back(std::move(fn));
    }
    queue_cv_.notify_one();
  }

  // Runs fn on the window's thread and waits for it.
  template <class F>
  auto run_on_window(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    post_to_main([&task] { task(); });
    return result.get();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(queue_mu_);
        queue_cv_.wait(lock, [&] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::thread::id window_;  // written before anything is posted, read only by posted work
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
};

// Every call in flight, for the watchdog.
class CallLog {
 public:
  int sent(const std::string& cmd) {
    std::lock_guard lock(mu_);
    in_flight_[next_] = {cmd, std::chrono::steady_clock::now()};
    ++counts_[cmd];
    return next_++;
  }
  void answered(int id) {
    std::lock_guard lock(mu_);
    const auto it = in_flight_.find(id);
    if (it == in_flight_.end()) return;
    const auto now = std::chrono::steady_clock::now();
    slowest_.push_back({now - it->second.second, "call " + std::to_string(id) + " " + it->second.first});
    std::sort(slowest_.begin(), slowest_.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (slowest_.size() > 4) slowest_.pop_back();
    in_flight_.erase(it);
  }
  // The slowest answered calls, for the report.
  std::string slowest() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [took, call] : slowest_)
      out += " " + call + "=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + "ms";
    return out;
  }
  // The calls older than limit, one line each; empty when none.
  std::string stuck(std::chrono::steady_clock::duration limit) {
    std::lock_guard lock(mu_);
    std::string out;
    const auto now = std::chrono::steady_clock::now();
    bool any = false;
    for (const auto& [id, call] : in_flight_) any = any || now - call.second > limit;
    if (!any) return out;
    for (const auto& [id, call] : in_flight_) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - call.second).count();
      out += "  call " + std::to_string(id) + " " + call.first + ", unanswered for " + std::to_string(ms) + " ms\n";
    }
    return out;
  }
  std::map<std::string, int> counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  std::mutex mu_;
  int next_ = 1;
  std::map<int, std::pair<std::string, std::chrono::steady_clock::time_point>> in_flight_;
  std::map<std::string, int> counts_;
  std::vector<std::pair<std::chrono::steady_clock::duration, std::string>> slowest_;
};

// An answer that leaves the call log when it comes, noting whether the fault had been injected by
// then (only such an answer may have met it).
class LoggedAnswer : public AnswerBox {
 public:
  LoggedAnswer(CallLog& log, int id, const std::atomic<bool>& injected) : log_(log), id_(id), injected_(injected) {}
  void resolve(json value) override {
    arrived();
    AnswerBox::resolve(std::move(value));
  }
  void reject(std::string error) override {
    arrived();
    AnswerBox::reject(std::move(error));
  }
  bool after_injection() const { return after_injection_.load(); }
  int id() const { return id_; }

 private:
  void arrived() {
    after_injection_.store(injected_.load());
    log_.answered(id_);
  }
  CallLog& log_;
  const int id_;
  const std::atomic<bool>& injected_;
  std::atomic<bool> after_injection_{false};
};

// What the run found wrong, printed by the child process for the test to show.
class Problems {
 public:
  void add(const std::string& text) {
    std::lock_guard lock(mu_);
    if (list_.size() < 40) list_.push_back(text);
  }
  bool none() {
    std::lock_guard lock(mu_);
    return list_.empty();
  }
  void print() {
    std::lock_guard lock(mu_);
    for (const auto& p : list_) std::fprintf(stderr, "problem: %s\n", p.c_str());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

struct StressCommand {
  const char* name;
  json args;
  int weight;  // how often it is picked, against the others
};

json question_args(uint32_t max_tokens) {
  return json{{"messages", json::array({json{{"role", "user"}, {"content", kQuestion}}})}, {"maxTokens", max_tokens}};
}

// Each reload, update or retry makes the next load read the model again, so they are rarer than
// the light calls: a flood of them only builds a queue of loads on model_slot. After an update the
// next load downloads the model again, so a run makes only kMaxUpdates of them. A question runs
// the rewrite and retrieval (with the embedding model once it is loaded); an opening (no user
// message) retrieves for no query. Both stop after a few pieces of the story.
const std::vector<StressCommand>& stress_commands() {
  static const std::vector<StressCommand> commands = {
      {"get_model_status", json::object(), 4},
      {"reload_model", json::object(), 1},
      {"update_model", json::object(), 1},
      {"retry_model_load", json::object(), 1},
      {"synthesize_speech", json{{"text", "Привет! Сколько стоит подушка безопасности?"}}, 3},
      {"generate", question_args(4), 2},
      {"generate", json{{"messages", json::array({json::array({"assistant", "Здравствуйте!"})})}, {"maxTokens", 2}}, 1},
      {"cancel_generation", json::object(), 2},
  };
  return commands;
}

const StressCommand& speech_call() { return stress_commands()[4]; }

// Whether text is the story's first k pieces for some k up to max_tokens: a generation ends at the
// story's end token, at maxTokens, or at a stop, always after a whole piece of this model.
bool is_story_prefix(const std::string& text, uint32_t max_tokens) {
  std::string prefix;
  for (size_t k = 0;; ++k) {
    if (text == prefix) return true;
    if (k == testing::kStory.size() || k == max_tokens) return false;
    prefix += testing::kStory[k];
  }
}

class StressRun {
 public:
  StressRun(const fs::path& root, Slot fault) : root_(root), fault_(fault) {}

  // Start-up as the program does it, on the window's thread, with the server's models; retrieval
  // ranks the small knowledge base.
  bool start() {
    server_.start(root_ / "server");
    fs::copy_file(testing::kChatModels / "chat-story.gguf", server_.dir() / "model-s.gguf");
    fs::copy_file(testing::kEmbedModel, server_.dir() / "embed.gguf");
    fs::copy_file(testing::kVoiceModel, server_.dir() / "tts.onnx");
    fs::copy_file(testing::kVoiceConfig, server_.dir() / "tts.onnx.json");
    server_.write_manifest();
    app_.fake_env().set_model_base_url(server_.base_url());
    app_.fake_env().set_total_physical_memory(8 * testing::kGiB);
    app_.store().manage(std::make_shared<RagState>(knowledge_));
    const Status started = app_.run_on_window([this] { return setup_app(app_); });
    if (!started) problems_.add("setup_app: " + started.error());
    return started.ok();
  }

  // Sends one call through the dispatcher on the window's thread.
  std::shared_ptr<LoggedAnswer> send(const std::string& cmd, const json& args) {
    auto box = std::make_shared<LoggedAnswer>(log_, log_.sent(cmd), injected_);
    {
      std::lock_guard lock(boxes_mu_);
      boxes_.push_back({cmd, box});
    }
    app_.post_to_main([this, cmd, args, box] {
      InvokeRequest request{cmd, args, box};
      if (!dispatch_command(app_, request)) box->reject(command_not_found(cmd));
    });
    return box;
  }

  // One call and its answer, or null when the wait ended first (the watchdog ends the run before).
  json call(const std::string& cmd, const json& args) { return send(cmd, args)->wait(2 * kStuckAfter); }

  // Whether an answer given after the injection may carry the poisoned lock of this slot.
  bool poisoned_by_fault(Slot slot, bool injected) const { return injected && fault_ == slot; }

  // Checks one answer against what its command may answer.
  void check(const std::string& cmd, const json& args, const json& answer, bool injected) {
    const std::string text = cmd + " answered " + answer.dump();
    if (!answer.is_object() || answer.contains("ok") == answer.contains("err")) return problems_.add(text);
    const bool model_poisoned = poisoned_by_fault(Slot::Model, injected);
    if (cmd == "synthesize_speech") {
      if (answer.contains("ok")) {
        if (!answer["ok"].is_string() || !answer["ok"].get<std::string>().starts_with(testing::kWavDataUrlPrefix))
          problems_.add(text);
      } else if (!(poisoned_by_fault(Slot::Voice, injected) && answer["err"] == kPoisoned)) {
        problems_.add(text);
      }
    } else if (cmd == "generate") {
      if (answer.contains("ok")) {
        if (!answer["ok"].is_string() || !is_story_prefix(answer["ok"], args["maxTokens"].get<uint32_t>()))
          problems_.add(text);
      } else if (answer["err"] != kModelUnloaded && !(model_poisoned && answer["err"] == kPoisoned)) {
        // Between the load and the lock a reload or an update may empty the slot; nothing else may
        // fail a generation here.
        problems_.add(text);
      }
    } else if (cmd == "get_model_status") {
      const json& status = answer["ok"];
      const std::string state = status.value("state", "");
      if (state == "failed") {
        // Only the injected fault may fail a load, and it is named as what it is.
        if (!model_poisoned || status.value("error", "") != kPoisoned) problems_.add(text);
      } else if (state != "loading" && state != "downloading" && state != "ready") {
        problems_.add(text);
      }
    } else if (cmd == "reload_model" || cmd == "update_model") {
      if (!(answer == json{{"ok", nullptr}} || (model_poisoned && answer == json{{"err", kModelInternalError}})))
        problems_.add(text);
    } else if (cmd == "retry_model_load" || cmd == "cancel_generation") {
      if (answer != json{{"ok", nullptr}}) problems_.add(text);
    } else {
      problems_.add("unexpected command " + cmd);
    }
  }

  // kClients threads send seeded random calls for kTraffic; the fault, if any, is injected once
  // in the middle of it.
  void traffic() {
    std::atomic<bool> stop{false};
    std::atomic<int> updates{0};
    std::atomic<int> generations{0};
    std::thread watchdog([&] {
      while (!stop.load()) {
        if (const std::string stuck = log_.stuck(kStuckAfter); !stuck.empty()) {
          const auto statuses = app_.payloads("model-status");
          std::fprintf(stderr, "watchdog: calls unanswered for longer than %lld s:\n%s%zu model-status events, the last %s\n",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStuckAfter).count()),
                       stuck.c_str(), statuses.size(), statuses.empty() ? "none" : statuses.back().dump().c_str());
          for (size_t i = statuses.size() > 12 ? statuses.size() - 12 : 0; i < statuses.size(); ++i)
            std::fprintf(stderr, "  %s\n", statuses[i].dump().c_str());
          end_process(2);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    std::vector<std::thread> clients;
    const auto until = std::chrono::steady_clock::now() + kTraffic;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 rng(testing::crash_seed() + static_cast<uint32_t>(c));
        const auto& commands = stress_commands();
        std::vector<int> weights;
        for (const auto& command : commands) weights.push_back(command.weight);
        std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
        std::uniform_int_distribution<int> pause_ms(0, 30);
        struct Pending {
          const StressCommand* command;
          std::shared_ptr<LoggedAnswer> box;
        };
        std::deque<Pending> pending;
        const auto collect = [&] {
          Pending p = std::move(pending.front());
          pending.pop_front();
          const json answer = p.box->wait(2 * kStuckAfter);
          if (p.command->name == std::string_view("generate")) generations.fetch_sub(1);
          check(p.command->name, p.command->args, answer, p.box->after_injection());
        };
        while (std::chrono::steady_clock::now() < until) {
          const StressCommand* command = &commands[pick(rng)];
          const std::string_view name = command->name;
          if (name == "update_model" && updates.fetch_add(1) >= kMaxUpdates) command = &commands[0];
          if (name == "generate" && generations.fetch_add(1) >= kMaxGenerationsInFlight) {
            generations.fetch_sub(1);
            command = &commands[0];
          }
          pending.push_back({command, send(command->name, command->args)});
          if (pending.size() >= kInFlightPerClient) collect();
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
        }
        while (!pending.empty()) collect();
      });
    }
    if (fault_ != Slot::None) {
      std::this_thread::sleep_for(kTraffic / 2);
      inject();
    }
    for (auto& t : clients) t.join();
    stop.store(true);
    watchdog.join();
  }

  // After the traffic: a retry of the load ends in state, read by get_model_status.
  json settle() {
    if (call("retry_model_load", json::object()) != json{{"ok", nullptr}}) problems_.add("the final retry failed");
    const auto until = std::chrono::steady_clock::now() + kStuckAfter;
    json status;
    while (std::chrono::steady_clock::now() < until) {
      status = call("get_model_status", json::object())["ok"];
      const std::string state = status.value("state", "");
      if (state == "ready" || state == "failed") break;
      std::this_thread::sleep_for(20ms);
    }
    return status;
  }

  // What the program does after the storm, the injected fault's slot aside: the model loads (or
  // reports the poisoned lock), a plain question gets the story's first pieces (with the embedding model,
  // whose chunk vectors are then in the cache on disk), and the voice speaks.
  void expect_recovered() {
    const bool model_poisoned = fault_ == Slot::Model;
    const json status = settle();
    const json expected = model_poisoned ? json{{"state", "failed"}, {"error", kPoisoned}} : testing::kReady;
    if (status != expected) problems_.add("the final load ended " + status.dump() + ", not " + expected.dump());
    lap("settle");
    if (model_poisoned) {
      for (const char* cmd : {"reload_model", "update_model"}) {
        if (call(cmd, json::object()) != json{{"err", kModelInternalError}})
          problems_.add(std::string(cmd) + " does not report the poisoned slot");
      }
    }
    if (fault_ != Slot::Embed && !testing::wait_for_embed_model(app_, 30s)) problems_.add("the embedding model never loaded");
    constexpr size_t kPieces = 4;
    const json answer = call("generate", question_args(kPieces));
    const json story = json{{"ok", testing::joined({testing::kStory.begin(), testing::kStory.begin() + kPieces})}};
    if (answer != (model_poisoned ? json{{"err", kPoisoned}} : story))
      problems_.add("the plain generation answered " + answer.dump());
    lap("generate");
    check("synthesize_speech", speech_call().args, call("synthesize_speech", speech_call().args), true);
    expect_whole_vector_cache(/*required=*/!model_poisoned && fault_ != Slot::Embed);

    const std::pair<Slot, bool> poisoned[] = {
        {Slot::Model, model_slot_poisoned()}, {Slot::Embed, embed_slot_poisoned()}, {Slot::Voice, tts_slot_poisoned()}};
    for (const auto& [slot, is] : poisoned) {
      if (is != (slot == fault_))
        problems_.add(std::string(slot_name(slot)) + (is ? " is poisoned" : " was left unpoisoned by the injected fault"));
    }
    RagState& rag = rag_state(app_);
    if (PoisonGuard(rag.chunk_vectors).poisoned() || PoisonGuard(rag.vector_cache_location).poisoned())
      problems_.add("a retrieval record's lock is poisoned");
  }

  // The cache on disk, when there is one (or when it must be), is the whole cache of the present
  // chunks and embedding model.
  void expect_whole_vector_cache(bool required) {
    const fs::path cache = app_.local("models/embed-vectors.cache");
    if (!fs::exists(cache)) {
      if (required) problems_.add("no vector cache after a generation with the embedding model");
      return;
    }
    VectorCacheHeader expected;
    expected.dimension = kEmbedWidth;
    expected.chunk_count = static_cast<uint32_t>(knowledge_->chunks.size());
    expected.text_hash = chunk_text_hash(*knowledge_);
    expected.model_size = fs::file_size(testing::kEmbedModel);
    if (!decode_vector_cache(testing::read_file(cache), expected))
      problems_.add("the vector cache is torn or foreign (" + std::to_string(fs::file_size(cache)) + " bytes)");
  }

  // Every call was answered exactly once.
  void expect_single_answers() {
    std::lock_guard lock(boxes_mu_);
    for (const auto& [cmd, box] : boxes_) {
      if (box->count() != 1)
        problems_.add("call " + std::to_string(box->id()) + " " + cmd + " answered " + std::to_string(box->count()) + " times");
    }
  }

  // Stops the server, removes the folder and ends the process with code: no destructor runs.
  [[noreturn]] void end_process(int code) {
    std::fflush(stderr);
    server_.stop();
    std::error_code ec;
    for (int i = 0; i < 3 && fs::exists(root_); ++i) fs::remove_all(root_, ec);
    std::_Exit(code);
  }

  bool model_slot_poisoned() { return PoisonGuard(model_slot(app_)).poisoned(); }
  bool tts_slot_poisoned() { return PoisonGuard(speech_state(app_).tts_slot).poisoned(); }
  bool embed_slot_poisoned() { return PoisonGuard(rag_state(app_).embed_model_slot).poisoned(); }

  // A task that fails while it holds the fault's slot. The embedding model is loaded first: the
  // fault lands in a generation's embedding, not in the setup (whose own failure is dropped).
  void inject() {
    if (fault_ == Slot::Embed && !testing::wait_for_embed_model(app_, kStuckAfter))
      problems_.add("the embedding model never loaded before the fault");
    injected_.store(true);
    std::thread([this] {
      try {
        switch (fault_) {
          case Slot::Model: fail_inside(model_slot(app_)); break;
          case Slot::Embed: fail_inside(rag_state(app_).embed_model_slot); break;
          case Slot::Voice: fail_inside(speech_state(app_).tts_slot); break;
          case Slot::None: break;
        }
      } catch (const std::runtime_error&) {
      }
    }).join();
  }

  // Notes how long the part of the run up to now took, for the report.
  void lap(const char* part) {
    const auto now = std::chrono::steady_clock::now();
    laps_ += std::string(" ") + part + "=" +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - lap_start_).count()) + "ms";
    lap_start_ = now;
  }

  void report_counts() {
    std::string line = "calls:";
    for (const auto& [cmd, n] : log_.counts()) line += " " + cmd + "=" + std::to_string(n);
    std::fprintf(stderr, "%s\ntimes:%s\nslowest:%s\n", line.c_str(), laps_.c_str(), log_.slowest().c_str());
  }

  Problems& problems() { return problems_; }

 private:
  template <class T>
  static void fail_inside(PoisonMutex<T>& slot) {
    PoisonGuard held(slot);
    throw std::runtime_error("injected fault");
  }

  static constexpr uint32_t kEmbedWidth = 64;  // the generated embedding model's width
  fs::path root_;
  const Slot fault_;
  const std::shared_ptr<const KnowledgeBase> knowledge_ = testing::small_knowledge();
  test::ModelServer server_;
  WindowThreadShell& app_ = *new WindowThreadShell(root_);  // leaked: its threads run until the process ends
  CallLog log_;
  Problems problems_;
  std::atomic<bool> injected_{false};
  std::mutex boxes_mu_;
  std::vector<std::pair<std::string, std::shared_ptr<LoggedAnswer>>> boxes_;
  std::string laps_;
  std::chrono::steady_clock::time_point lap_start_ = std::chrono::steady_clock::now();
};

// The body of a case in the fresh process: the exit code is the verdict, the problems go to the
// standard error stream, which the test shows when the verdict is not 0.
[[noreturn]] void stress_child(Slot fault) {
  testing::quiet_llama();
  // Both left for the process's end, like the shell; end_process removes the folder.
  StressRun& run = *new StressRun((new testing::TempDir)->path, fault);
  if (run.start()) {
    run.lap("start");
    run.traffic();
    run.lap("traffic");
    run.expect_recovered();
    run.lap("speech+checks");
    run.expect_single_answers();
  }
  run.report_counts();
  run.problems().print();
  run.end_process(run.problems().none() ? 0 : 1);
}

void run_in_fresh_process(Slot fault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stress_child(fault), ::testing::ExitedWithCode(0), "");
}

TEST(Stress, InterleavedCommandsAreAllAnsweredAndLeaveNoSlotPoisoned) {
  SCOPED_TRACE(testing::crash_seed_trace());
  run_in_fresh_process(Slot::None);
}

class StressFault : public ::testing::TestWithParam<Slot> {};

TEST_P(StressFault, AnInjectedFaultPoisonsOnlyItsSlotAndIsReportedAsSuch) {
  SCOPED_TRACE(testing::crash_seed_trace());
  run_in_fresh_process(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Slots, StressFault, ::testing::Values(Slot::Model, Slot::Embed, Slot::Voice),
                         [](const ::testing::TestParamInfo<Slot>& info) {
                           switch (info.param) {
                             case Slot::Model: return std::string("ModelSlot");
                             case Slot::Embed: return std::string("EmbedModelSlot");
                             case Slot::Voice: return std::string("VoiceSlot");
                             case Slot::None: break;
                           }
                           return std::string("None");
                         });

}  // namespace
}  // namespace vestrion
