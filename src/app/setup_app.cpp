/*
 * Runs each module's start-up steps grouped by phase, so every State step runs before any Wire
 * step, whatever module holds it.
 */
#include "app/setup_app.h"

#include "app/modules.h"

namespace vestrion {

Status setup_app(Shell& app) { return run_startup(app, app_modules()); }

Status run_startup(Shell& app, const std::vector<Module>& modules) {
  for (StartupPhase phase : {StartupPhase::State, StartupPhase::Wire, StartupPhase::Migrate, StartupPhase::Preload,
                             StartupPhase::Load}) {
    for (const Module& module : modules) {
      for (const StartupStep& step : module.startup) {
        if (step.phase != phase) continue;
        // The first failing step ends start-up, and no later step or phase runs.
        if (Status done = step.run(app); !done) return done;
      }
    }
  }
  return {};
}

}  // namespace vestrion
