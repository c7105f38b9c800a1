/*
 * Holds a fanotify content-class group with open-permission marks on the given folders and answers
 * its events on a background thread. serve() records each path another process opens into opened_,
 * and when a predicate set by arm() matches, kills that opener, stores the path in fired_ and
 * wakes wait_fired(). Those fields are shared with the caller's thread under mu_. The destructor
 * wakes serve() through an eventfd before joining it.
 */
#include "support/open_trap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vestrion::testing {
namespace {

// readlink does not terminate its result, so the returned length builds the string; the path is
// empty when the link cannot be read.
std::filesystem::path path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::filesystem::path(std::string(target, static_cast<size_t>(n))) : std::filesystem::path();
}

}  // namespace

OpenTrap::OpenTrap(const std::vector<std::filesystem::path>& folders) {
  // Nonblocking, so a read after poll never hangs; on failure why_ is set, fd_ stays -1 and no
  // thread starts.
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) {
    why_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  for (const auto& folder : folders) {
    // FAN_EVENT_ON_CHILD covers the folder's direct entries, FAN_ONDIR the folder itself.
    if (::fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | FAN_ONDIR, AT_FDCWD, folder.c_str()) != 0) {
      why_ = "fanotify_mark(" + folder.string() + "): " + std::strerror(errno);
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread(&OpenTrap::serve, this);
}

OpenTrap::~OpenTrap() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  // Closing the group lets every open still held through.
  ::close(fd_);
  ::close(stop_fd_);
}

void OpenTrap::arm(std::function<bool(const std::filesystem::path&)> hit) {
  std::lock_guard lock(mu_);
  hit_ = std::move(hit);
  // Clearing fired_ makes wait_fired() wait for a match of this trap, not an earlier one.
  fired_.reset();
}

std::optional<std::filesystem::path> OpenTrap::wait_fired(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return fired_.has_value(); });
  return fired_;
}

std::vector<std::filesystem::path> OpenTrap::opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

void OpenTrap::serve() {
  alignas(fanotify_event_metadata) char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request ends the loop even with events still pending.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;
      // Opens by this process are allowed without being recorded.
      if (event->pid != ::getpid()) {
        const std::filesystem::path path = path_of(event->fd);
        std::lock_guard lock(mu_);
        opened_.push_back(path);
        if (hit_ && hit_(path)) {
          // The opener is still held inside open(): it never runs another instruction.
          ::kill(event->pid, SIGKILL);
          fired_ = path;
          // Clearing the predicate makes only the first match fire per arm().
          hit_ = nullptr;
          cv_.notify_all();
        }
      }
      // Every permission event gets an answer, the killed opener's included, or its opener stays
      // blocked in open().
      const fanotify_response answer{event->fd, FAN_ALLOW};
      (void)!::write(fd_, &answer, sizeof answer);
      ::close(event->fd);
    }
  }
}

}  // namespace vestrion::testing
