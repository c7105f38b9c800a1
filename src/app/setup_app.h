// The start-up hook: process-wide state and the background jobs. Runs once, on the window's
// thread, after the window "main" exists and before any command is served.
#pragma once

#include "bridge/shell.h"

namespace vestrion {

// Initialises llama.cpp's backend and fills the once-cell `llama_backend`, registers AppState,
// moves a legacy model to its tier's names and starts the model-load job on the blocking pool.
// Fails with "BackendAlreadyInitialized" when called again in one process, or with the pool's
// error text when the load job cannot be started (both fatal for the shell).
Status setup_app(Shell& app);

}  // namespace vestrion
