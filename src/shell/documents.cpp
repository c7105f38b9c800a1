#include "shell/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system.h"
#include "base/utf8.h"

namespace vestrion {
namespace {

constexpr const char* kProfileFile = "profile.json";
constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kConversationsFile = "conversations.json";
constexpr const char* kTempSuffix = ".tmp";  // "profile.json" -> "profile.json.tmp"
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kWriteZero = "failed to write whole buffer";

std::string failure(const char* op, const std::filesystem::path& path, const std::string& reason) {
  return std::string(op) + "(" + display_path(path) + "): " + reason;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Makes the entries of a folder durable. Best effort: some file systems cannot sync folders, and
// by the time it runs the change it protects has already taken effect.
void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and every missing folder above it; a folder that already exists is success. Each
// new folder's entry is flushed, so a later flushed document is never orphaned by a power loss.
// Returns 0 or the errno of the failure.
int create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) {
    sync_folder(path.parent_path());
    return 0;
  }
  if (const int e = errno; e != ENOENT) return is_dir(path) ? 0 : e;
  if (!path.has_parent_path() || path.parent_path() == path) return ENOENT;
  if (int e = create_dir_all(path.parent_path()); e != 0) return e;
  if (::mkdir(path.c_str(), 0777) == 0) {
    sync_folder(path.parent_path());
    return 0;
  }
  const int e = errno;
  return is_dir(path) ? 0 : e;
}

// Writes all of data to path (created or truncated) and flushes it to stable storage.
Status write_flushed(const std::filesystem::path& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return err(os_error_text(errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    if (n == 0) return err(kWriteZero);
    data.remove_prefix(static_cast<size_t>(n));
  }
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return err(os_error_text(errno));
  }
  return {};
}

Result<std::string> load(Result<std::filesystem::path> path) {
  if (!path) return Error{path.error()};
  return read_document(*path);
}

Status save(Result<std::filesystem::path> path, const std::string& data) {
  if (!path) return Error{path.error()};
  return write_document(*path, data);
}

Result<std::filesystem::path> document_path(Shell& app, const char* name) {
  auto path = app.resolve(BaseDir::AppLocalData, name);
  if (!path) return err("cannot resolve AppLocalData path: " + path.error());
  return path;
}

}  // namespace

Result<std::filesystem::path> profile_path(Shell& app) { return document_path(app, kProfileFile); }
Result<std::filesystem::path> settings_path(Shell& app) { return document_path(app, kSettingsFile); }
Result<std::filesystem::path> conversations_path(Shell& app) { return document_path(app, kConversationsFile); }

Result<std::string> load_profile(Shell& app) { return load(profile_path(app)); }
Result<std::string> load_settings(Shell& app) { return load(settings_path(app)); }
Result<std::string> load_conversations(Shell& app) { return load(conversations_path(app)); }

Status save_profile(Shell& app, const std::string& data) { return save(profile_path(app), data); }
Status save_settings(Shell& app, const std::string& data) { return save(settings_path(app), data); }
Status save_conversations(Shell& app, const std::string& data) { return save(conversations_path(app), data); }

Result<std::string> read_document(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::string();
    return err(failure("read", path, os_error_text(errno)));
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(failure("read", path, os_error_text(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(text)) return err(failure("read", path, kInvalidUtf8));
  return text;
}

Status write_document(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path folder = path.parent_path();
  if (int e = create_dir_all(folder); e != 0) return err(failure("create_dir_all", folder, os_error_text(e)));
  const std::filesystem::path temp = path.native() + kTempSuffix;
  // A failed write or rename leaves the temporary file; the next save truncates and reuses it.
  if (Status written = write_flushed(temp, data); !written) return err(failure("write", temp, written.error()));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = os_error_text(errno);
    return err("rename(" + display_path(temp) + " -> " + display_path(path) + "): " + reason);
  }
  sync_folder(folder);
  return {};
}

}  // namespace vestrion
