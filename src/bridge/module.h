// A subsystem as the composition root plugs it in: its rows of the command table and its start-up
// work. Each subsystem exports one function returning its Module (`models_module()`); the
// composition root lists them (app/modules.cpp) and assembles the table and the start-up from them.
#pragma once

#include <string_view>
#include <vector>

#include "bridge/command_row.h"
#include "bridge/shell.h"

namespace vestrion {

// When a start-up step runs inside the start-up hook: phase by phase, in this order; within a
// phase in the order of the module list, then in the module's own order.
enum class StartupPhase {
  State,    // process-wide and shared state registered (the llama backend, AppState)
  Wire,     // cross-subsystem subscriptions, made by the composition root
  Migrate,  // files of an older layout moved
  Preload,  // the voice preload job started
  Load,     // the model-load job started
};

struct StartupStep {
  StartupPhase phase;
  // Runs on the window's thread before any command is served; an error ends the start-up hook
  // there and is fatal for the shell.
  Status (*run)(Shell& app);
};

struct Module {
  std::string_view name;
  std::vector<Command> commands;  // rows made with sync_command / async_command
  std::vector<StartupStep> startup;
};

}  // namespace vestrion
