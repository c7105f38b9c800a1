// The start-up hook: the modules' start-up steps. Runs once, on the window's thread, after the
// window "main" exists and before any command is served.
#pragma once

#include <vector>

#include "bridge/module.h"

namespace vestrion {

// The start-up steps of app_modules(): the llama backend and AppState, the subsystems' wiring,
// the legacy model's move, then the background jobs (voice preload, model load). Fails with
// "BackendAlreadyInitialized" when called again in one process, or with the pool's error text when
// a job cannot be started (both fatal for the shell).
Status setup_app(Shell& app);

// Runs the steps of modules phase by phase (bridge/module.h); the first error ends the run.
Status run_startup(Shell& app, const std::vector<Module>& modules);

}  // namespace vestrion
