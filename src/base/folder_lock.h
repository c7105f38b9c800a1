// The claim of one process on a folder: an advisory lock on a file inside it, held for as long as
// the process keeps the descriptor (to its end, whatever way it ends). Only processes that take
// the same lock are kept out; the program and the headless driver both take it on their data
// folder before touching anything else there. The descriptor is close-on-exec, so a program
// started later (a browser through the system's handler) never keeps the folder claimed.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace vestrion {

struct FolderLock {
  enum class Outcome {
    Taken,          // this process now holds the folder; fd keeps it
    HeldByAnother,  // another open lock holds it; nothing in the folder was changed
  };
  Outcome outcome;
  ScopedFd fd;  // open only when Taken
};

// Appended to the lock file's name to name the owner file (lock_owner_file).
inline constexpr std::string_view kOwnerFileSuffix = ".pid";

// Locks folder/lock_name without waiting, creating the folder and the lock file when missing
// (a lock file that exists is opened as it is, never written). Where the lock file cannot be
// opened or locked for another reason than another holder (flock's ENOLCK on a network home
// without a lock service), claims the folder with lock_owner_file(folder, lock_name + ".pid")
// instead. Errors, when neither works: "create_dir_all({folder}): {}", or the lock file's
// "open({file}): {}" / "flock({file}): {}" and the owner file's error joined by "; "; system
// errors as os_error_text. Thread-safe.
Result<FolderLock> lock_folder(const std::filesystem::path& folder, std::string_view lock_name);

// The claim without a lock service: creates folder/owner_name exclusively, holding this process's
// id and start time. An existing file whose process still runs (same id, same start time) gives
// HeldByAnother; one whose process has ended is stale and replaced. The file is never removed by
// its owner (the process ends by immediate exit): the next start finds it stale. Errors:
// "open({file}): {}", "write({file}): {}", "unlink({file}): {}".
Result<FolderLock> lock_owner_file(const std::filesystem::path& folder, std::string_view owner_name);

}  // namespace vestrion
