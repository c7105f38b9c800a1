/*
 * Implements both ends of the present request over a Unix stream socket. The holder binds and
 * listens on the folder's socket and accepts one connection per take_present_request call. A
 * second start connects, sends the request and waits for the answer. Each side compares the peer's
 * credentials with its own effective user id, and socket time-outs bound every read and write on a
 * connection.
 */
#include "platform/gtk/present_request.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace vestrion {
namespace {

constexpr std::string_view kRequest = "present\n";
constexpr std::string_view kAnswer = "ok\n";
constexpr auto kRequestWait = std::chrono::milliseconds(250);

// The socket's address. A data folder's path may be longer than an address holds: then the
// folder is reached through its descriptor in /proc (dir must then stay open while it is used).
std::optional<sockaddr_un> socket_address(const std::filesystem::path& folder, int dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (folder / kPresentSocketName).string();
  // sun_path must hold the path plus its terminating zero, hence the >= test.
  if (path.size() >= sizeof(addr.sun_path))
    path = "/proc/self/fd/" + std::to_string(dir) + "/" + kPresentSocketName;
  // Even the short form may not fit; then there is no usable address.
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  // The size check makes sure the kernel filled the whole credential record before its uid is
  // compared.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof(peer) &&
         peer.uid == ::geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds wait) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  // For example, 250 ms becomes 250000 us, giving tv = {0 s, 250000 us}.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Exactly expected.size() bytes equal to expected, within the socket's receive time-out.
bool receive_exactly(int fd, std::string_view expected) {
  // Sixteen bytes cover both fixed messages; callers pass only kRequest or kAnswer, so expected
  // never exceeds the buffer.
  char buffer[16];
  size_t got = 0;
  while (got < expected.size()) {
    const ssize_t n = ::recv(fd, buffer + got, expected.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed the connection. A receive time-out returns -1 with a non-EINTR
    // errno, so both end the read as a failure.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buffer, got) == expected;
}

bool send_all(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. A partial send counts as failure.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

ScopedFd open_folder(const std::filesystem::path& folder) {
  // O_PATH gives a descriptor only for lookups: fstatat, unlinkat, fchmodat and the /proc path all
  // resolve relative to it.
  return ScopedFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

Result<ScopedFd> listen_for_present_requests(const std::filesystem::path& folder) {
  ScopedFd dir = open_folder(folder);
  if (!dir.ok()) return err("open(" + display_path(folder) + "): " + os_error_text(errno));
  const auto addr = socket_address(folder, dir.get());
  if (!addr) return err("the data folder's path is too long for a socket address");
  // Only a socket is replaced: whatever else carries the name is left alone and listening fails.
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a symlink under the socket's name fail the S_ISSOCK test instead of
  // being followed.
  if (::fstatat(dir.get(), kPresentSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return err(std::string(kPresentSocketName) + " is not a socket");
    if (::unlinkat(dir.get(), kPresentSocketName, 0) != 0) return err("unlink: " + os_error_text(errno));
  }
  // The listener is non-blocking, so accept4 in take_present_request returns at once when the
  // wake-up had no connection behind it.
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return err("socket: " + os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return err("bind: " + os_error_text(errno));
  // Other users are refused by their id anyway; the mode keeps them from connecting at all.
  ::fchmodat(dir.get(), kPresentSocketName, 0600, 0);
  if (::listen(fd.get(), 4) != 0) return err("listen: " + os_error_text(errno));
  return fd;
}

bool take_present_request(int listener) {
  // The accepted socket is not given SOCK_NONBLOCK, so the time-outs set next are what bound its
  // reads and writes.
  ScopedFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.ok() || !same_user(fd.get())) return false;
  set_timeouts(fd.get(), kRequestWait);
  return receive_exactly(fd.get(), kRequest) && send_all(fd.get(), kAnswer);
}

bool ask_to_present(const std::filesystem::path& folder, std::chrono::milliseconds timeout) {
  ScopedFd dir = open_folder(folder);
  if (!dir.ok()) return false;
  const auto addr = socket_address(folder, dir.get());
  if (!addr) return false;
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return false;
  set_timeouts(fd.get(), timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return false;
  // The peer's user id is checked before anything is sent to it.
  return same_user(fd.get()) && send_all(fd.get(), kRequest) && receive_exactly(fd.get(), kAnswer);
}

}  // namespace vestrion
