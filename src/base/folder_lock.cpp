#include "base/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "base/utf8.h"

namespace vestrion {
namespace {

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat): with the
// process id it names one process, where an id alone may have been reused since.
std::optional<std::uint64_t> process_start_time(long pid) {
  auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: count from the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // From the ")" that ends field 2, each blank found starts the next field.
  std::size_t at = close;
  for (int field = 2; field < 22; ++field) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const char* begin = stat->data() + at + 1;
  const auto [end, ec] = std::from_chars(begin, stat->data() + stat->size(), ticks);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return ticks;
}

std::string owner_text() {
  const long pid = static_cast<long>(::getpid());
  const auto start = process_start_time(pid);
  return std::to_string(pid) + " " + std::to_string(start.value_or(0)) + "\n";
}

// Whether the owner file names a process that still runs. An unreadable or malformed file is
// taken as live: it cannot be told stale, and replacing it could let two processes in.
bool owner_alive(const std::string& text) {
  long pid = 0;
  std::uint64_t start = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  auto r1 = std::from_chars(p, end, pid);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ' ' || pid <= 0) return true;
  auto r2 = std::from_chars(r1.ptr + 1, end, start);
  if (r2.ec != std::errc()) return true;
  if (pid == static_cast<long>(::getpid())) return false;  // an earlier run's file, its id now ours
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const auto now = process_start_time(pid);
  return !now || *now == start;  // a reused id runs another program, started at another time
}

}  // namespace

Result<FolderLock> lock_owner_file(const std::filesystem::path& folder, std::string_view owner_name) {
  const std::filesystem::path file = folder / owner_name;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ScopedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.ok()) {
      const std::string text = owner_text();
      if (int e = write_all(fd.get(), text); e != 0) {
        ::unlink(file.c_str());
        return err("write(" + display_path(file) + "): " + os_error_text(e));
      }
      (void)sync_fd(fd.get());
      return FolderLock{FolderLock::Outcome::Taken, std::move(fd)};
    }
    if (errno != EEXIST) return err("open(" + display_path(file) + "): " + os_error_text(errno));
    int errnum = 0;
    const auto text = read_whole_file(file, &errnum);
    if (!text) return err("open(" + display_path(file) + "): " + os_error_text(errnum));
    if (owner_alive(*text)) return FolderLock{FolderLock::Outcome::HeldByAnother, ScopedFd()};
    // Left by a process that ended without removing it (every run ends so): replaced once.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return err("unlink(" + display_path(file) + "): " + os_error_text(errno));
    }
  }
  return FolderLock{FolderLock::Outcome::HeldByAnother, ScopedFd()};
}

Result<FolderLock> lock_folder(const std::filesystem::path& folder, std::string_view lock_name) {
  if (int e = create_dirs(folder); e != 0) return err("create_dir_all(" + display_path(folder) + "): " + os_error_text(e));
  const std::filesystem::path file = folder / lock_name;
  const std::string owner_name = std::string(lock_name) + std::string(kOwnerFileSuffix);
  // flock, not fcntl: its lock belongs to this open file description, so another descriptor of
  // the same process closing the file cannot drop it.
  ScopedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  std::string failure;
  if (!fd.ok()) {
    failure = "open(" + display_path(file) + "): " + os_error_text(errno);
  } else {
    for (;;) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FolderLock{FolderLock::Outcome::Taken, std::move(fd)};
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return FolderLock{FolderLock::Outcome::HeldByAnother, ScopedFd()};
      failure = "flock(" + display_path(file) + "): " + os_error_text(errno);
      break;
    }
  }
  // No lock service here (a network home without one answers ENOLCK), or no lock file: the owner
  // file claims the folder instead.
  auto owned = lock_owner_file(folder, owner_name);
  if (!owned) return err(failure + "; " + owned.error());
  return owned;
}

}  // namespace vestrion
