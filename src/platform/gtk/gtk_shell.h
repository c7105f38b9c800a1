// The window program's shell: one GTK window with a WebKitGTK view that loads the embedded
// interface over the program's own "app://localhost/" origin.
#pragma once

#include <memory>

#include "bridge/shell.h"
#include "shell/app_context.h"

namespace vestrion {

// Test builds only: receives one line per page load ("page-loaded"), command request
// ("request <cmd>") and answer ("answer <cmd> <json>"). With VESTRION_PROBE_ROUNDTRIPS=N in the
// environment, the page also runs N command round trips after loading and reports the time they took;
// VESTRION_PROBE_SCRIPT is run in the page after it has loaded.
using ShellProbe = void (*)(const std::string& line);
void set_shell_probe(ShellProbe probe);

// Initialises GTK and prepares the web context; fails when there is no display.
Result<std::unique_ptr<RunnableShell>> make_gtk_shell(AppContext context, AppHooks hooks);

}  // namespace vestrion
