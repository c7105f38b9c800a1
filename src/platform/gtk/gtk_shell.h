// The window program's shell: one GTK window with a WebKitGTK view that loads the embedded
// interface over the program's own "app://localhost/" origin.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/shell.h"
#include "shell/app_context.h"

namespace vestrion {

// Initialises GTK and prepares the web context; fails when there is no display.
Result<std::unique_ptr<RunnableShell>> make_gtk_shell(AppContext context, AppHooks hooks, std::shared_ptr<Env> env);

// What the window reports and runs in the probe program, which the window tests and the shell
// benchmark start; the shipped program has none.
struct GtkProbe {
  // Receives one line per page load ("page-loaded"), command request ("request <cmd> <message>"),
  // answer ("answer <cmd> <json>"), call answered by the shell because its page went away
  // ("answer-cancelled <cmd>") and the late answer then dropped ("answer-dropped <cmd>"), end of the
  // page's process ("web-process-terminated <why>"), message after a second end
  // ("page-crash-message <title>"), context menu ("context-menu <kept items>"), reload key
  // ("reload-key-ignored") and close request of a window ("close-requested"). With a probe the
  // command "probe-echo" {value, delayMs} is answered with value from a pool thread after delayMs.
  void (*report)(const std::string& line) = nullptr;
  // After each page load: the page runs this many command round trips and reports their time.
  std::optional<int> round_trips;
  // After each page load: run in the page.
  std::optional<std::string> script;
};

// make_gtk_shell with a probe.
Result<std::unique_ptr<RunnableShell>> make_probed_gtk_shell(AppContext context, AppHooks hooks,
                                                             std::shared_ptr<Env> env, GtkProbe probe);

// A start of the window program on a data folder that another process holds (app/run.h,
// SecondStart). Asks the running window to come forward (platform/gtk/present_request.h), waiting
// a little for one that is still starting; meanwhile tries `claim` after every unanswered request,
// since a program closed a moment ago holds the folder until its last thread has ended, and then
// answers nullopt (the start runs). Where nothing answers and the folder stays held, tells the user
// in Russian that the program is already running, in a dialog when a display can be opened and
// always on stderr. 0 when the window came forward, else 1. report (the probe's) gets
// "folder-held" first, then "presented", "claimed after waiting" or "already-running {message}".
std::optional<int> gtk_second_start(const AppContext& context, const std::filesystem::path& data_folder,
                                    const std::function<bool()>& claim,
                                    void (*report)(const std::string& line) = nullptr);

// A start of the window program on a data folder that cannot be claimed (app/run.h, LockRefusal):
// tells the user in Russian that the program does not run, since two copies on one folder could
// damage each other's data, in a dialog when a display can be opened and always on stderr.
// Returns 1. report (the probe's) gets "lock-refused {message}".
int gtk_lock_refused(const AppContext& context, const std::filesystem::path& data_folder, const std::string& error,
                     void (*report)(const std::string& line) = nullptr);

}  // namespace vestrion
