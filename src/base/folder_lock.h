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

// Locks folder/lock_name without waiting, creating the folder and the lock file when missing
// (a lock file that exists is opened as it is, never written). Errors: "create_dir_all({folder}):
// {}", "open({file}): {}", "flock({file}): {}", system errors as os_error_text. Thread-safe.
Result<FolderLock> lock_folder(const std::filesystem::path& folder, std::string_view lock_name);

}  // namespace vestrion
