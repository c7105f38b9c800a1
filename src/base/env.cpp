/*
 * Implements the machine's Env on Linux. Folders come from /proc and the environment, and memory
 * from sysinfo. Programs are started with posix_spawnp and reaped by a detached thread. The fast
 * exit is an atexit handler that calls _exit.
 */
#include "base/env.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/os_error.h"

// The process environment, handed unchanged to every program started by launch.
extern char** environ;

namespace vestrion {
namespace {

// _exit skips the remaining exit handlers and static destructors, and atexit handlers run in
// reverse order of registration, so this one runs before those registered earlier.
[[noreturn]] void exit_now() { _exit(0); }

}  // namespace

Result<std::filesystem::path> SystemEnv::executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(os_error_text(ec.value()));
  return exe.parent_path();
}

Result<std::filesystem::path> SystemEnv::user_data_dir() {
  // A relative XDG_DATA_HOME is ignored, and HOME is used instead.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
    return std::filesystem::path(home) / ".local" / "share";
  return err("neither XDG_DATA_HOME nor HOME is set");
}

uint64_t SystemEnv::total_physical_memory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes; widening to 64 bits first keeps the product from
  // overflowing an unsigned long.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

Status SystemEnv::launch(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child must not read our input or write into our output (the headless driver's protocol).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err(os_error_text(rc));
  // Reap the child whenever it ends so it never lingers as a zombie; nobody reads its status.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

void SystemEnv::register_fast_exit() { std::atexit(&exit_now); }

}  // namespace vestrion
