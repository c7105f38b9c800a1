// The window shell as the core sees it: commands in, answers and events out, base directories,
// managed state, the machine's Env, the blocking pool and the async runtime. Two implementations:
// the GTK/WebKitGTK window (platform/gtk) and the headless driver used by tests (platform/headless).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/result.h"
#include "base/task_pool.h"
#include "bridge/managed_store.h"

namespace vestrion {

using json = nlohmann::ordered_json;

enum class BaseDir {
  AppLocalData,  // $XDG_DATA_HOME/ru.quorvex.local, writable
  Resource,      // ../share/vestrion beside the executable's folder, read-only
  Executable,    // the executable's own folder, read-only fallback
};

// The single answer to one command call. Thread-safe; only the first answer counts.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(json value) = 0;
  virtual void reject(std::string error) = 0;
};

// One command request of the page, as the shell hands it to the dispatcher.
struct InvokeRequest {
  std::string cmd;
  // A JSON value (normally an object of arguments), or raw bytes.
  std::variant<json, std::vector<uint8_t>> payload;
  std::shared_ptr<Responder> responder;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with a JSON payload to every page. Thread-safe; events keep their order.
  virtual void emit(const std::string& event, const json& payload) = 0;

  // The folder of a base directory. Does not create anything or look at the disk.
  virtual Result<std::filesystem::path> base_dir(BaseDir dir) = 0;

  // Joins rel to a base directory.
  Result<std::filesystem::path> resolve(BaseDir dir, const std::filesystem::path& rel) {
    auto base = base_dir(dir);
    if (!base) return Error{base.error()};
    return *base / rel;
  }

  // Runs fn on the window's thread, after what is already queued there. Thread-safe.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Whether the caller runs on the window's thread: by default the thread that made the shell
  // (the window program and the headless driver make it on the thread that runs their loop).
  virtual bool on_window_thread() const { return std::this_thread::get_id() == made_on_; }

  ManagedStore& store() { return store_; }
  // Facts and services of the machine. Thread-safe.
  Env& env() { return *env_; }
  BlockingPool& blocking_pool() { return *blocking_pool_; }
  AsyncRuntime& runtime() { return *runtime_; }

 protected:
  explicit Shell(std::shared_ptr<Env> env);

 private:
  const std::thread::id made_on_ = std::this_thread::get_id();
  ManagedStore store_;
  std::shared_ptr<Env> env_;
  std::shared_ptr<BlockingPool> blocking_pool_;  // shared with its threads: jobs may outlive the shell
  AsyncRuntime* runtime_;  // never freed: its workers wait for tasks until the process ends
};

// The run events a shell hands to on_run_event. A shell reports no others: nothing of the program
// acts on them.
enum class RunEventKind { ExitRequested, WindowCloseRequested, Exit, Ready };

struct RunEvent {
  RunEventKind kind;
  std::string window_label;  // for window events
  int exit_code = 0;         // for an exit request
};

struct AppHooks {
  // Called once when the event loop is ready, after the window exists; an error is fatal.
  Status (*setup)(Shell& app);
  // Called for every command request of the page; false means the name is not a command.
  bool (*invoke)(Shell& app, InvokeRequest& request);
  // Called on the window's thread for every run event.
  void (*on_run_event)(Shell& app, const RunEvent& event);
};

// Ends the process with a line on stderr naming `what` unless the caller runs on app's window
// thread. What must run there (sync commands: they touch the window's state and the stored
// documents one at a time) and runs elsewhere is a wiring fault, never a user's doing, so it fails
// loudly in every build.
void check_window_thread(const Shell& app, std::string_view what);

// The shell's text for a command name that the dispatcher does not recognise.
std::string command_not_found(const std::string& cmd);

}  // namespace vestrion

namespace vestrion {

// A shell that owns the event loop: the window program's and the headless driver's.
class RunnableShell : public Shell {
 public:
  using Shell::Shell;

  // Does the ready work (windows, then the setup hook), then serves requests until the process
  // ends. Never returns.
  [[noreturn]] virtual void run_event_loop() = 0;
};

// The base directories every shell uses: AppLocalData under the user's data folder, Resource
// beside the executable's folder, and the executable's folder.
Result<std::filesystem::path> default_base_dir(Env& env, BaseDir dir, const std::string& identifier);

}  // namespace vestrion
