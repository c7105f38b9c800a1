// Both sides of a second start of the window program on one data folder: the running window
// listening for the request to come forward (platform/gtk/present_request.h), and the start that
// finds the folder held, or that cannot claim it at all (app/run.h: SecondStart, LockRefusal).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/files.h"
#include "shell/app_context.h"

namespace vestrion {

// The running window's side: listens in data_folder, which this process holds, and calls
// present(data) on the window's thread for each request of a later start. The descriptor is kept
// for the run; an empty one (said on stderr) leaves the program running as before, only a second
// start can no longer bring it forward.
ScopedFd listen_for_second_starts(const std::filesystem::path& data_folder, void (*present)(void* data), void* data);

// A start of the window program on a data folder that another process holds (app/run.h,
// SecondStart). Asks the running window to come forward (platform/gtk/present_request.h), waiting
// a little for one that is still starting; meanwhile tries `claim` after every unanswered request,
// since a program closed a moment ago holds the folder until its last thread has ended, and then
// answers nullopt (the start runs). Where nothing answers and the folder stays held, tells the user
// in Russian that the program is already running, in a dialog when a display can be opened and
// always on stderr. 0 when the window came forward, else 1. The probe gets "folder-held" first,
// then "presented", "claimed after waiting" or "already-running {message}".
std::optional<int> gtk_second_start(const AppContext& context, const std::filesystem::path& data_folder,
                                    const std::function<bool()>& claim);

// A start of the window program on a data folder that cannot be claimed: tells the user in Russian
// that the program does not run, since two copies on one folder could damage each other's data,
// in a dialog when a display can be opened and always on stderr. Returns 1.
int gtk_lock_refused(const AppContext& context, const std::filesystem::path& data_folder, const std::string& error);

}  // namespace vestrion
