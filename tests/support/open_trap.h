// Kills another process at the very moment it opens a file in a watched folder: fanotify's
// permission events hold every such open until this process answers, so the kill lands before the
// open returns, with whatever the file holds at that instant left on disk (an O_CREAT|O_TRUNC open
// leaves it empty). Opens by this process itself are let through at once.
// Needs the right to use fanotify (root in CI); usable() says whether the system grants it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vestrion::testing {

class OpenTrap {
 public:
  // Watches each folder itself and its direct entries; the folders must exist.
  explicit OpenTrap(const std::vector<std::filesystem::path>& folders);
  ~OpenTrap();
  OpenTrap(const OpenTrap&) = delete;
  OpenTrap& operator=(const OpenTrap&) = delete;

  // False when fanotify is not allowed here; why() says what failed.
  bool usable() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }

  // From now on, the first open by another process of a path for which hit holds kills that
  // process with SIGKILL before the open returns. Thread-safe.
  void arm(std::function<bool(const std::filesystem::path&)> hit);
  // The path of the open that fired the armed trap, or nothing when none did within timeout.
  std::optional<std::filesystem::path> wait_fired(std::chrono::milliseconds timeout);
  // Every path other processes opened in the watched folders so far, in order.
  std::vector<std::filesystem::path> opened();

 private:
  void serve();

  int fd_ = -1;
  int stop_fd_ = -1;
  std::string why_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<bool(const std::filesystem::path&)> hit_;  // guarded by mu_
  std::optional<std::filesystem::path> fired_;              // guarded by mu_
  std::vector<std::filesystem::path> opened_;               // guarded by mu_
};

}  // namespace vestrion::testing
