/*
 * A reader thread turns each non-blank stdin line into a job on the main queue and counts it as in
 * flight. The main loop runs the queued jobs one at a time. It ends once input has ended, every
 * counted line has been answered and the queue is empty. Each line gets a LineReply whose first
 * send writes the answer and lowers the count; later sends are ignored. Answers and events from
 * any thread go through write_line, one whole line at a time under out_mu_.
 */
#include "platform/headless/headless_shell.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "bridge/page_message.h"
#include "shell/embedded_assets.h"

namespace vestrion {
namespace {

class HeadlessShell;

class LineReply : public Responder {
 public:
  LineReply(HeadlessShell& shell, json id) : shell_(shell), id_(std::move(id)) {}
  ~LineReply() override;
  void resolve(json value) override { send(json{{"id", id_}, {"ok", std::move(value)}}); }
  void reject(std::string error) override { send(json{{"id", id_}, {"err", std::move(error)}}); }

 private:
  void send(const json& line);
  HeadlessShell& shell_;
  json id_;
  // The exchange on this flag lets resolve, reject and the destructor race safely: exactly one
  // answer line is written, and the count is lowered exactly once.
  std::atomic<bool> answered_{false};
};

class HeadlessShell : public RunnableShell {
 public:
  HeadlessShell(AppContext context, AppHooks hooks, std::shared_ptr<Env> env)
      : RunnableShell(std::move(env)), context_(std::move(context)), hooks_(hooks) {}

  void emit(const std::string& event, const json& payload) override {
    write_line(json{{"event", event}, {"payload", payload}});
  }

  Result<std::filesystem::path> base_dir(BaseDir dir) override {
    return default_base_dir(env(), dir, context_.config.identifier);
  }

  void post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  [[noreturn]] void run_event_loop() override {
    context_.assets->setup();
    if (Status s = hooks_.setup(*this); !s) {
      std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
      std::exit(1);
    }
    // Setup and the Ready event finish before the reader thread starts, so no command is handled
    // before them.
    hooks_.on_run_event(*this, RunEvent{RunEventKind::Ready, "", 0});
    std::thread(&HeadlessShell::read_stdin, this).detach();
    std::unique_lock lock(mu_);
    for (;;) {
      // Jobs posted from elsewhere keep the loop going even after input has ended and nothing is
      // in flight.
      cv_.wait(lock, [&] { return !queue_.empty() || (input_ended_ && in_flight_ == 0); });
      // An empty queue here means the end condition held.
      if (queue_.empty()) break;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while the job runs, because the job may post or answer, and both of
      // those take mu_.
      lock.unlock();
      fn();
      lock.lock();
    }
    std::fflush(stdout);
    // Background jobs may still be running: end at once, as the window program does.
    _exit(0);
  }

  void write_line(const json& line) {
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(out_mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void answered() {
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    cv_.notify_one();
  }

 private:
  void read_stdin() {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Whitespace-only lines are neither counted nor answered.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      {
        std::lock_guard lock(mu_);
        // The count rises before the job is posted, so the main loop can never see ended input
        // with zero in flight while this line still waits.
        ++in_flight_;
      }
      post_to_main([this, line] { handle_line(line); });
    }
    {
      std::lock_guard lock(mu_);
      input_ended_ = true;
    }
    cv_.notify_one();
  }

  // Runs on the main thread, like the window's handling of a page request.
  void handle_line(const std::string& line) {
    // An unparseable line becomes null, so its reply carries id null and "malformed command line".
    // A line like {"id":7,...} gets replies carrying 7.
    json message = parse_page_message(line).value_or(nullptr);
    json id = message.is_object() && message.contains("id") ? message["id"] : json(nullptr);
    auto responder = std::make_shared<LineReply>(*this, id);
    auto request = read_page_message(std::move(message), responder);
    if (!request) {
      responder->reject("malformed command line");
      return;
    }
    // A handler that takes the request but drops the responder is still answered, by the
    // destructor's "no answer".
    if (!hooks_.invoke(*this, *request)) responder->reject(command_not_found(request->cmd));
  }

  AppContext context_;
  AppHooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t in_flight_ = 0;
  bool input_ended_ = false;
  std::mutex out_mu_;
};

LineReply::~LineReply() {
  // A call that is dropped without an answer still gets one, so the driver can end.
  if (!answered_.load()) send(json{{"id", id_}, {"err", "no answer"}});
}

void LineReply::send(const json& line) {
  if (answered_.exchange(true)) return;
  shell_.write_line(line);
  shell_.answered();
}

}  // namespace

Result<std::unique_ptr<RunnableShell>> make_headless_shell(AppContext context, AppHooks hooks,
                                                           std::shared_ptr<Env> env) {
  return std::unique_ptr<RunnableShell>(std::make_unique<HeadlessShell>(std::move(context), hooks, std::move(env)));
}

std::optional<int> headless_second_start(const AppContext&, const std::filesystem::path& data_folder,
                                         const std::function<bool()>&) {
  std::fprintf(stderr, "vestrion-headless: the data folder %s is in use by another running instance\n",
               display_path(data_folder).c_str());
  return 1;
}

}  // namespace vestrion
