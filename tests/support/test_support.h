// Helpers shared by the tests: temporary folders and the headless driver as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vestrion::testing {

using json = nlohmann::ordered_json;  // keeps the key order of what the core writes
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

std::filesystem::path build_dir();
std::filesystem::path test_models_dir();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Every entry under folder (the folder itself included) with its type, size and modification time
// in nanoseconds, to compare before and after something that must change nothing there. Empty when
// the folder does not exist.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder);

// build/vestrion-headless as a child process with XDG_DATA_HOME=data_home and extra "K=V" variables.
// Every line it prints is parsed; answers are matched to their ids and events are kept in order.
class Headless {
 public:
  // Whether the child starts from this process's environment or from only the variables given.
  enum class Environment { Inherited, OnlyGiven };

  explicit Headless(const std::filesystem::path& data_home, std::vector<std::string> env = {},
                    Environment base = Environment::Inherited);
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // Sends a command and waits for its answer line: {"id":..,"ok":..} or {"id":..,"err":..}.
  // A missing answer within the timeout fails the calling test and returns null.
  json call(const std::string& cmd, json args = json::object(), std::chrono::milliseconds timeout = 30s);
  // Sends a command and returns its id without waiting.
  int send(const std::string& cmd, json args);
  json wait_answer(int id, std::chrono::milliseconds timeout = 30s);
  // Sends one raw line as it is.
  void send_raw(const std::string& line);
  // Waits for the next event of that name not yet returned by an earlier wait_event call.
  json wait_event(const std::string& name, std::chrono::milliseconds timeout = 30s);
  // Every event seen so far, in order, as {"event":..,"payload":..}.
  std::vector<json> events();
  // Every line printed so far, answers and events, in order.
  std::vector<json> lines();
  // Closes stdin and waits for the driver to end; returns its exit status (or -1 on a signal).
  int close_and_wait(std::chrono::milliseconds timeout = 30s);
  // Whatever the driver wrote to its standard error stream.
  std::string stderr_text();
  // Waits for the driver to end by itself, stdin left open; its exit status (-1 on a signal), or
  // nullopt when it still runs at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Ends the driver with SIGKILL at once and reaps it.
  void kill_now();
  pid_t pid() const { return pid_; }

 private:
  void read_loop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::filesystem::path stderr_path_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
  std::map<int, json> answers_;
  std::map<std::string, size_t> event_cursor_;
  int next_id_ = 1;
  bool ended_ = false;
  int exit_status_ = -2;
};

// Waits until done() holds, looking again every few milliseconds, for at most bound; whether it
// holds then. For state that another process or a pool thread changes without an event to wait on.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Stops the process with SIGSTOP and waits until every one of its threads is stopped: kill()
// returns before they are, and a thread still running could change files after the caller looked.
// Whether they all stopped within ten seconds.
bool stop_process(pid_t pid);

// The driver's "model-status" payloads from the next one up to and including a ready or failed one
// (or until none comes within a minute).
std::vector<json> statuses_until_done(Headless& app);

}  // namespace vestrion::testing
