/*
 * Wraps POSIX file calls so that failures come back as errno values, with ScopedFd closing each
 * descriptor on every return path. write_file_atomically chains the pieces: create_dirs makes
 * missing folders one level at a time, write_synced fills and syncs a temporary file, rename swaps
 * it in, and sync_folder makes the rename durable.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/utf8.h"

namespace vestrion {
namespace {

constexpr const char* kWroteNothingText = "failed to write whole buffer";
constexpr const char* kTempSuffix = ".tmp";  // "profile.json" -> "profile.json.tmp"
constexpr size_t kReadSize = 64 * 1024;

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir, with the new entry synced. 0 or errno; an existing folder is success.
int make_one_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    sync_folder(path.parent_path());
    return 0;
  }
  const int e = errno;
  // An existing folder counts as success, whatever mkdir's error was; ENOENT is always handed back
  // so that create_dirs can make the parent first.
  return e != ENOENT && is_dir(path) ? 0 : e;
}

std::string failure(const char* op, const std::filesystem::path& path, const std::string& reason) {
  return std::string(op) + "(" + display_path(path) + "): " + reason;
}

// Writes all of data to path (created or truncated) and syncs it. 0, errno or kWroteNothing.
int write_synced(const std::filesystem::path& path, std::string_view data) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return errno;
  if (int e = write_all(fd.get(), data); e != 0) return e;
  return sync_fd(fd.get());
}

}  // namespace

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    close();
    // The moved-from object is left holding -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int ScopedFd::close() {
  if (fd_ < 0) return 0;
  // fd_ becomes -1 before close's result is known, so a failed close is never retried and the
  // descriptor is never closed twice.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that accepts nothing without an error would loop forever; it is reported as
    // kWroteNothing instead.
    if (n == 0) return kWroteNothing;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string write_failure_text(int failure, std::string (*wording)(int errnum)) {
  return failure == kWroteNothing ? kWroteNothingText : wording(failure);
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void sync_folder(const std::filesystem::path& folder) {
  ScopedFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) (void)sync_fd(fd.get());
}

int create_dirs(const std::filesystem::path& path) {
  if (path.empty()) return 0;
  const int e = make_one_dir(path);
  // Anything but ENOENT, success included, is final; ENOENT means a folder above is missing.
  if (e != ENOENT) return e;
  // A bare name or the root has no parent to make, so the ENOENT stands.
  if (!path.has_parent_path() || path.parent_path() == path) return ENOENT;
  if (int above = create_dirs(path.parent_path()); above != 0) return above;
  return make_one_dir(path);
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path folder = path.parent_path();
  if (int e = create_dirs(folder); e != 0) return err(failure("create_dir_all", folder, os_error_text(e)));
  // For example, /d/profile.json gives /d/profile.json.tmp in the same folder, so the rename stays
  // on one file system.
  const std::filesystem::path temp = path.native() + kTempSuffix;
  // A failed attempt takes its bytes back with it: a leftover would hold disk space that the next
  // small save (profile, settings) may need on a nearly full disk.
  if (int e = write_synced(temp, data); e != 0) {
    ::unlink(temp.c_str());
    return err(failure("write", temp, write_failure_text(e)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is read before unlink, which may overwrite it.
    const std::string reason = os_error_text(errno);
    ::unlink(temp.c_str());
    return err("rename(" + display_path(temp) + " -> " + display_path(path) + "): " + reason);
  }
  // Makes the rename itself survive a power loss; the new file is already in place whether or not
  // this sync works.
  sync_folder(folder);
  return {};
}

bool exists_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // An error reading the metadata, such as a parent that cannot be searched, counts as absent.
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* errnum) {
  const auto fail = [errnum](int e) -> std::optional<std::string> {
    if (errnum != nullptr) *errnum = e;
    return std::nullopt;
  };
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(errno);
  std::string text;
  char buf[kReadSize];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    // End of file: the text read so far, which is empty for an empty file.
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vestrion
