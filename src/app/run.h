// The process's way in (`run`) and its way out (`on_run_event`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_config.h"
#include "bridge/shell.h"

namespace vestrion {

// Builds the window application (or the headless driver) from the context, the hooks and the Env.
using ShellFactory = Result<std::unique_ptr<RunnableShell>> (*)(AppContext context, AppHooks hooks,
                                                                std::shared_ptr<Env> env);
using ContextBuilder = AppContext (*)();
// What a start does when another process already holds the data folder, instead of running:
// everything but changing a file in the folder. Returns the process's exit code, or nullopt once
// `claim` has returned true: the holder let go of the folder meanwhile and this start now holds it
// and runs. A program closed a moment ago still holds the folder until its last thread has ended,
// so a start that waits for the running window to answer also tries `claim` (which never waits).
using SecondStart = std::optional<int> (*)(const AppContext& context, const std::filesystem::path& data_folder,
                                           const std::function<bool()>& claim);

// What a start does when the data folder cannot be claimed at all (neither its lock nor its owner
// file, base/folder_lock.h): tells the user and returns the exit code; the start never runs
// unclaimed, since a second copy on the same folder would overwrite the first one's saves.
using LockRefusal = int (*)(const AppContext& context, const std::filesystem::path& data_folder,
                            const std::string& error);

// The code of a start that cannot go on (no context, no command table, no application), ended
// before any window exists.
inline constexpr int kStartupFailureExitCode = 101;

// The lock file in the data folder whose holder is the one process running on that folder.
inline constexpr const char* kInstanceLockName = "instance.lock";

// Makes the process-wide settings first (prepare_process, while this is the only thread), builds
// the context on an 8 MiB-stack thread joined at once, claims the data folder (kInstanceLockName,
// held to the end of the process), builds the application on env and hands the main thread to
// its event loop. Never returns. When another process holds the folder, ends with second_start's
// code having touched nothing there, unless the folder was claimed through second_start's claim; other start-up failures end the process with code 101.
// A folder that cannot be found or made leaves the start unclaimed, with a line on stderr (nothing
// can be stored either); one that exists but cannot be claimed ends the process with refuse's code
// (without refuse: a line on stderr, code 1).
[[noreturn]] void run(ShellFactory make_shell, SecondStart second_start, std::shared_ptr<Env> env,
                      ContextBuilder build_context = build_app_context, LockRefusal refuse = nullptr);

// An exit request or a close request of any window ends the process at once with code 0; every
// other run event does nothing. Runs on the window's thread.
void on_run_event(Shell& app, const RunEvent& event);

}  // namespace vestrion
