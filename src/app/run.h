// The process's way in (`run`) and its way out (`on_run_event`).
#pragma once

#include <memory>

#include "app/app_config.h"
#include "bridge/shell.h"

namespace vestrion {

// Builds the window application (or the headless driver) from the context, the hooks and the Env.
using ShellFactory = Result<std::unique_ptr<RunnableShell>> (*)(AppContext context, AppHooks hooks,
                                                                std::shared_ptr<Env> env);
using ContextBuilder = AppContext (*)();

// Makes the process-wide settings first (prepare_process, while this is the only thread), builds
// the context on an 8 MiB-stack thread joined at once, builds the application on env and
// hands the main thread to its event loop. Never returns; start-up failures end the process with
// code 101.
[[noreturn]] void run(ShellFactory make_shell, std::shared_ptr<Env> env,
                      ContextBuilder build_context = build_app_context);

// An exit request or a close request of any window ends the process at once with code 0; every
// other run event does nothing. Runs on the window's thread.
void on_run_event(Shell& app, const RunEvent& event);

}  // namespace vestrion
