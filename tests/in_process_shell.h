// A shell for in-process tests: AppLocalData is a given folder (or its resolution fails with a
// given text), the Env is a FakeEnv unless the test gives one, work posted to the window's thread
// runs at once, and answers are kept for the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "bridge/shell.h"
#include "support/fake_env.h"

namespace vestrion::testing {

class InProcessShell : public Shell {
 public:
  explicit InProcessShell(std::filesystem::path local_data, std::shared_ptr<Env> env = std::make_shared<FakeEnv>())
      : Shell(std::move(env)), local_data_(std::move(local_data)) {}
  static std::unique_ptr<InProcessShell> unresolvable(std::string error) {
    auto shell = std::make_unique<InProcessShell>(std::filesystem::path());
    shell->resolve_error_ = std::move(error);
    return shell;
  }

  void emit(const std::string&, const json&) override {}
  Result<std::filesystem::path> base_dir(BaseDir) override {
    if (resolve_error_) return err(*resolve_error_);
    return local_data_;
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  // Work for the window's thread runs at once on the caller's thread: every thread is it here.
  bool on_window_thread() const override { return true; }

 private:
  std::filesystem::path local_data_;
  std::optional<std::string> resolve_error_;
};

// Keeps the answers a command gives, as the headless driver prints them: {"ok":v} or {"err":t}.
class AnswerBox : public Responder {
 public:
  void resolve(json value) override { add(json{{"ok", std::move(value)}}); }
  void reject(std::string error) override { add(json{{"err", std::move(error)}}); }

  // The first answer, or null when none came within the timeout (model work may take a while).
  json wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return count_ > 0; });
    return first_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool answered() { return count() > 0; }

 private:
  void add(json answer) {
    std::lock_guard lock(mu_);
    if (count_++ == 0) first_ = std::move(answer);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  json first_;
  int count_ = 0;
};

inline InvokeRequest make_request(std::string cmd, std::variant<json, std::vector<uint8_t>> payload,
                                  std::shared_ptr<Responder> responder) {
  return InvokeRequest{std::move(cmd), std::move(payload), std::move(responder)};
}

// Dispatches one command and waits for its answer; a name the dispatcher does not take is
// answered as the shell answers it.
inline json invoke(Shell& app, std::string cmd, std::variant<json, std::vector<uint8_t>> payload) {
  auto box = std::make_shared<AnswerBox>();
  InvokeRequest request = make_request(cmd, std::move(payload), box);
  if (!dispatch_command(app, request)) return json{{"err", command_not_found(cmd)}};
  return box->wait();
}

}  // namespace vestrion::testing
