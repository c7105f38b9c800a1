#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/utf8.h"

namespace vestrion {

Result<FolderLock> lock_folder(const std::filesystem::path& folder, std::string_view lock_name) {
  if (int e = create_dirs(folder); e != 0) return err("create_dir_all(" + display_path(folder) + "): " + os_error_text(e));
  const std::filesystem::path file = folder / lock_name;
  // flock, not fcntl: its lock belongs to this open file description, so another descriptor of
  // the same process closing the file cannot drop it.
  ScopedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return err("open(" + display_path(file) + "): " + os_error_text(errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FolderLock{FolderLock::Outcome::Taken, std::move(fd)};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FolderLock{FolderLock::Outcome::HeldByAnother, ScopedFd()};
    return err("flock(" + display_path(file) + "): " + os_error_text(errno));
  }
}

}  // namespace vestrion
