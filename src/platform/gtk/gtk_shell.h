// The window program's shell: one GTK window with a WebKitGTK view that loads the embedded
// interface over the program's own "app://localhost/" origin (app_scheme.h). Its parts: the page's
// calls (script_bridge.h), the core's events (page_events.h), a second start (second_start.h) and,
// in the probe build only, the probe (window_probe.h).
#pragma once

#include <memory>

#include "bridge/shell.h"
#include "shell/app_context.h"

namespace vestrion {

// Initialises GTK and prepares the web context; fails when there is no display.
Result<std::unique_ptr<RunnableShell>> make_gtk_shell(AppContext context, AppHooks hooks, std::shared_ptr<Env> env);

}  // namespace vestrion
