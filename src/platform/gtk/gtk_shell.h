// The window program's shell: one GTK window with a WebKitGTK view that loads the embedded
// interface over the program's own "app://localhost/" origin.
#pragma once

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
  // answer ("answer <cmd> <json>") and close request of a window ("close-requested").
  void (*report)(const std::string& line) = nullptr;
  // After each page load: the page runs this many command round trips and reports their time.
  std::optional<int> round_trips;
  // After each page load: run in the page.
  std::optional<std::string> script;
};

// make_gtk_shell with a probe.
Result<std::unique_ptr<RunnableShell>> make_probed_gtk_shell(AppContext context, AppHooks hooks,
                                                             std::shared_ptr<Env> env, GtkProbe probe);

}  // namespace vestrion
