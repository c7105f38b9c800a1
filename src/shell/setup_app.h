// The start-up hook: process-wide state and the background jobs. Runs once, on the window's
// thread, after the window "main" exists and before any command is served.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/shell.h"
#include "shell/app_state.h"

namespace vestrion {

// Initialises llama.cpp's backend and fills the once-cell `llama_backend`, registers AppState,
// moves a legacy model to its tier's names and starts the voice preload and then the model-load job
// on the blocking pool. Fails with "BackendAlreadyInitialized" when called again in one process, or
// with the pool's error text when either job cannot be started (both fatal for the shell).
Status setup_app(Shell& app);

// Step 1 of setup_app on its own: "BackendAlreadyInitialized" / "backend already initialized".
Status init_llama_backend();

// True once `llama_backend` is filled; never cleared during a run. Thread-safe.
bool llama_backend_ready();

// The registered AppState, or nullptr before setup_app has run.
AppState* find_app_state(Shell& app);

// Moves AppLocalData models/main.gguf and models/main.source to the names of the tier that the
// legacy record names exactly ("small"/"medium"), else of auto_tier_by_ram. Never overwrites a
// target; every failure is silent.
void migrate_legacy_model(Shell& app);

// Renames source to target when both are given, source exists and nothing exists at target.
// Reports nothing.
void rename_if_absent(const std::optional<std::filesystem::path>& source,
                      const std::optional<std::filesystem::path>& target);

}  // namespace vestrion
