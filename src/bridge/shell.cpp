/*
 * Builds the shell's shared services and holds the rules every shell uses: the window-thread
 * guard, the not-found text and where each base directory lies.
 */
#include "bridge/shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vestrion {

Shell::Shell(std::shared_ptr<Env> env)
    : env_(std::move(env)),
      blocking_pool_(std::make_shared<BlockingPool>()),
      runtime_(new AsyncRuntime(std::max(2u, std::thread::hardware_concurrency()))) {}

void check_window_thread(const Shell& app, std::string_view what) {
  if (app.on_window_thread()) return;
  std::fprintf(stderr, "fatal: %.*s ran off the window's thread\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::string command_not_found(const std::string& cmd) { return "Command " + cmd + " not found"; }

Result<std::filesystem::path> default_base_dir(Env& env, BaseDir dir, const std::string& identifier) {
  if (dir == BaseDir::AppLocalData) {
    auto data = env.user_data_dir();
    if (!data) return Error{data.error()};
    return *data / identifier;
  }
  auto exe = env.executable_dir();
  if (!exe) return Error{exe.error()};
  // Resource is one level above the executable's folder; Executable, the only other value, is that
  // folder itself.
  if (dir == BaseDir::Resource) return exe->parent_path() / "share" / "vestrion";
  return *exe;
}

}  // namespace vestrion
