/*
 * Deletes named leftover files under AppLocalData, skipping names that resolve to no path.
 */
#include "net/download_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vestrion {

void remove_leftover_files(Shell& app, std::initializer_list<std::string_view> relative_names) {
  for (std::string_view name : relative_names) {
    auto path = app.resolve(BaseDir::AppLocalData, name);
    struct stat st {};
    // lstat, not stat: a symlink is judged itself, so its target is never unlinked.
    if (path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path->c_str());
  }
}

}  // namespace vestrion
