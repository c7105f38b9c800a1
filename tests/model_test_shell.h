// An in-process window shell for the model tests: base folders under one temporary folder (each
// can be made unresolvable), a FakeEnv, events recorded in order, window-thread work run inline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/shell.h"
#include "in_process_shell.h"
#include "net/download.h"

namespace vestrion::testing {

// The shells alive in this process. Tests leave many shells undestroyed on purpose (pool jobs may
// outlive a test); listed here, they stay reachable, so the leak checker of the sanitizer build
// reports only memory lost for real.
inline void list_live_shell(const void* shell, bool alive) {
  static std::mutex mu;
  static auto* live = new std::set<const void*>;  // never freed: it is what keeps them reachable
  std::lock_guard lock(mu);
  if (alive) {
    live->insert(shell);
  } else {
    live->erase(shell);
  }
}

class ModelTestShell : public Shell {
 public:
  explicit ModelTestShell(const std::filesystem::path& root, std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>())
      : Shell(env), fake_env_(std::move(env)), root_(root) {
    dirs_[BaseDir::AppLocalData] = root / "data" / "ru.quorvex.local";
    dirs_[BaseDir::Resource] = root / "share" / "vestrion";
    dirs_[BaseDir::Executable] = root / "bin";
    list_live_shell(this, true);
  }
  ~ModelTestShell() override { list_live_shell(this, false); }

  void emit(const std::string& event, const json& payload) override {
    std::function<void(const std::string&, const json&)> hook;
    {
      std::lock_guard lock(mu_);
      events_.push_back(json{{"event", event}, {"payload", payload}});
      hook = on_event_;
      cv_.notify_all();
    }
    if (hook) hook(event, payload);
  }

  // Runs on the emitting thread after each event is recorded, e.g. to act in the middle of a stream.
  void on_event(std::function<void(const std::string&, const json&)> hook) {
    std::lock_guard lock(mu_);
    on_event_ = std::move(hook);
  }

  Result<std::filesystem::path> base_dir(BaseDir dir) override {
    std::function<void(BaseDir)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_base_dir_;
    }
    if (hook) hook(dir);
    std::lock_guard lock(mu_);
    if (unresolvable_.count(dir)) return err("no such base directory");
    return dirs_.at(dir);
  }

  // Runs on the resolving thread before each base folder is given out, e.g. to act at a chosen
  // step of a command.
  void on_base_dir(std::function<void(BaseDir)> hook) {
    std::lock_guard lock(mu_);
    on_base_dir_ = std::move(hook);
  }

  void post_to_main(std::function<void()> fn) override { fn(); }
  // Work for the window's thread runs at once on the caller's thread: every thread is it here.
  bool on_window_thread() const override { return true; }

  FakeEnv& fake_env() { return *fake_env_; }

  // How often the first-load notification reached this shell's listener (ModelFixture subscribes).
  std::atomic<int> first_load_notifications{0};

  std::filesystem::path dir(BaseDir dir) {
    std::lock_guard lock(mu_);
    return dirs_.at(dir);
  }
  std::filesystem::path local(const std::filesystem::path& rel) { return dir(BaseDir::AppLocalData) / rel; }
  void make_unresolvable(BaseDir dir) {
    std::lock_guard lock(mu_);
    unresolvable_[dir] = true;
  }

  std::vector<json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Payloads of one event name, in order.
  std::vector<json> payloads(const std::string& name) { return payloads_in(events(), name); }
  static std::vector<json> payloads_in(const std::vector<json>& events, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : events)
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits until done(the events so far, in order) holds, or the timeout passes; whether it holds.
  bool wait_for_events(const std::function<bool(const std::vector<json>&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(events_); });
  }
  // Waits until an event of that name has the payload, or the timeout passes.
  bool wait_for(const std::string& name, const json& payload,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e["event"] == name && e["payload"] == payload) return true;
      return false;
    });
  }

 private:
  std::shared_ptr<FakeEnv> fake_env_;
  std::filesystem::path root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<BaseDir, std::filesystem::path> dirs_;
  std::map<BaseDir, bool> unresolvable_;
  std::vector<json> events_;
  std::function<void(const std::string&, const json&)> on_event_;
  std::function<void(BaseDir)> on_base_dir_;
};

}  // namespace vestrion::testing

// ---- A fixture with the real model server and the real llama.cpp on the generated models ----

#include <gtest/gtest.h>
#include <llama.h>

#include "models/app_state.h"
#include "models/llama_backend.h"
#include "models/model_loader.h"
#include "models/model_runtime.h"
#include "models/model_tier.h"
#include "net/model_server.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace vestrion::testing {

inline const std::filesystem::path kChatModel = std::filesystem::path(VESTRION_TEST_MODELS_DIR) / "chat.gguf";
inline const std::filesystem::path kOtherChatModel = std::filesystem::path(VESTRION_TEST_MODELS_DIR) / "chat-b.gguf";
inline constexpr uint64_t kGiB = uint64_t{1} << 30;


class ModelFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    (void)init_llama_backend();
  }

  void SetUp() override {
    on_first_chat_model_load(app, [](Shell& shell) { ++static_cast<ModelTestShell&>(shell).first_load_notifications; });
    server.start(tmp.path / "server");
    env().set_model_base_url(server.base_url());
    app.store().manage(std::make_shared<AppState>());
  }

  void TearDown() override { unload(); }

  FakeEnv& env() { return app.fake_env(); }

  void unload() {
    PoisonGuard slot(model_slot(app));
    if (!slot.poisoned()) slot->reset();
  }
  bool loaded() {
    PoisonGuard slot(model_slot(app));
    return !slot.poisoned() && *slot != nullptr;
  }

  AppState& state() { return *app.store().try_get<AppState>(); }

  // Puts a generated model on the server under name.
  void serve(const std::filesystem::path& model, const std::string& name) {
    std::filesystem::copy_file(model, server.dir() / name, std::filesystem::copy_options::overwrite_existing);
  }
  void serve_manifest(const json& manifest) { write_file(server.dir() / "model-manifest.json", manifest.dump()); }

  TempDir tmp;
  ModelTestShell& app = *new ModelTestShell(tmp.path);  // leaked: pool jobs may outlive the test
  test::ModelServer server;
};

// The digest text of a whole file.
inline std::string digest_of(const std::filesystem::path& file) {
  Sha256 running;
  const std::string bytes = read_file(file);
  running.update(bytes.data(), bytes.size());
  return sha256_hex(running);
}

inline json downloading(uint64_t downloaded, uint64_t total, int percent) {
  return json{{"state", "downloading"}, {"downloaded", downloaded}, {"total", total}, {"percent", percent}};
}
inline const json kLoading = json{{"state", "loading"}};
inline const json kReady = json{{"state", "ready"}};

// Checks the downloading events of one download of total bytes (known or not) by the progress rule:
// (0,0,0) first, then one about every 8 MiB, then, with a known total, one at 100 %.
inline void expect_progress(const std::vector<json>& events, uint64_t total, bool known) {
  constexpr uint64_t kStep = 8 * 1024 * 1024;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], downloading(0, 0, 0));
  uint64_t last = 0;
  size_t steps = 0;
  for (size_t i = 1; i < events.size(); ++i) {
    const auto& e = events[i];
    ASSERT_EQ(e["state"], "downloading") << e;
    const uint64_t d = e["downloaded"];
    EXPECT_EQ(e["total"], known ? total : 0) << e;
    EXPECT_EQ(e["percent"], known ? d * 100 / total : 0) << e;
    const bool final_event = known && d == total;
    if (!final_event) {
      EXPECT_GE(d - last, kStep) << e;
      EXPECT_LT(d - last, kStep + 65536) << e;  // pieces are at most 64 KiB
      ++steps;
    }
    last = d;
  }
  EXPECT_EQ(steps, total / kStep - (total % kStep == 0 && known ? 1 : 0));
  if (known) {
    EXPECT_EQ(events.back(), downloading(total, total, 100));
  }
}

}  // namespace vestrion::testing
