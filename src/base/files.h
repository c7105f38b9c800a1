// File utilities on descriptors, shared by everything that reads or writes files: one owner of a
// descriptor, one write loop, one folder creation, one durable replacement of a file. Failures are
// errno values, worded by the caller's own error texts (base/os_error.h). Thread-safe; no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/os_error.h"
#include "base/result.h"

namespace vestrion {

// Owns one file descriptor and closes it when destroyed.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { close(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now. 0, or the errno of close; 0 when nothing was open.
  int close();

 private:
  int fd_;
};

// write_all's failure when the system accepted no byte of a write without an error.
inline constexpr int kWroteNothing = -1;

// Writes every byte to fd: an interrupted write is repeated, a short one continued. 0, an errno
// value, or kWroteNothing.
int write_all(int fd, std::string_view bytes);

// The text of a write_all failure: "failed to write whole buffer" for kWroteNothing, else the
// errno in the caller's wording.
std::string write_failure_text(int failure, std::string (*wording)(int errnum) = os_error_text);

// Flushes fd's data and metadata to stable storage, repeating an interrupted call. 0 or errno.
int sync_fd(int fd);

// Makes the entries of a folder durable. Best effort: some file systems cannot sync folders.
void sync_folder(const std::filesystem::path& folder);

// Creates path and every missing folder above it; a folder that already exists is success. Each
// new folder's entry is synced, so a file later synced inside it is never orphaned by a power
// loss. 0, or the errno of the failure. An empty path is success.
int create_dirs(const std::filesystem::path& path);

// Replaces path with data durably: writes "{path}.tmp", syncs it, renames it over path and syncs
// the folder, creating missing folders first. After a crash or power loss path holds the old text
// or the new one, whole. A failure leaves the old file and removes the temporary file (only a
// crash can leave one; the next write truncates it). Errors: "create_dir_all({folder}): {}", "write({tmp}): {}",
// "rename({tmp} -> {path}): {}", system errors as os_error_text.
// REQUIRES: no other writer of the same path at the same time.
Status write_file_atomically(const std::filesystem::path& path, std::string_view data);

// True when the metadata of path (links followed) can be read: anything there, even a folder or
// an empty file, counts; a path whose metadata cannot be read does not.
bool exists_on_disk(const std::filesystem::path& path);

// The whole file as bytes; nothing when it cannot be opened or read, with the errno in *errnum
// when given.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* errnum = nullptr);

}  // namespace vestrion
