#include "models/model_commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "models/app_state.h"
#include "models/model_loader.h"
#include "models/model_runtime.h"
#include "models/model_status.h"
#include "models/model_tier.h"
#include "models/update_check.h"

namespace vestrion {
namespace {

constexpr const char* kStateNotRegistered = "AppState is not registered";

// The window's thread asked for a pool thread and the system refused: the process cannot go on.
[[noreturn]] void fatal_spawn_failure(const std::string& error) {
  std::fprintf(stderr, "fatal: cannot start a thread on the blocking pool: %s\n", error.c_str());
  std::abort();
}

void start_model_load_job_or_die(Shell& app) {
  if (auto started = start_model_load_job(app); !started) fatal_spawn_failure(started.error());
}

// Waits for model_slot, frees the model and runs `inside` before the slot is released. False when
// the slot is poisoned (nothing freed, nothing run).
bool unload_model(Shell& app, const std::function<void()>& inside) {
  auto slot = model_slot(app).lock();
  if (slot.poisoned()) return false;
  slot->reset();
  if (inside) inside();
  return true;
}

// Files only (a folder of that name stays); every failure is ignored.
void remove_quietly(const Result<std::filesystem::path>& path) {
  if (path) ::unlink(path->c_str());
}

void remove_quietly(const std::optional<std::filesystem::path>& path) {
  if (path) ::unlink(path->c_str());
}

// Runs body on the blocking pool so that the wait for model_slot never holds the window's thread.
void answer_from_pool(Shell& app, std::shared_ptr<Responder> responder, std::function<Result<json>()> body) {
  auto started = app.blocking_pool().spawn([responder, body = std::move(body)] {
    auto answer = body();
    if (answer)
      responder->resolve(std::move(*answer));
    else
      responder->reject(answer.error());
  });
  if (!started) fatal_spawn_failure(started.error());
}

// What reload_model and update_model share: a running generation is told to stop at once, then,
// off the window's thread, the model is freed, `inside` runs while model_slot is still held, and
// `then` runs after it is released; the answer is null, or the internal-error text when model_slot
// is poisoned (nothing else is done then).
void unload_then(Shell& app, std::shared_ptr<Responder> responder, std::function<void()> inside,
                 std::function<void(AppState&)> then) {
  AppState* state = find_app_state(app);
  if (!state) return responder->reject(kStateNotRegistered);
  state->cancel_generations();
  answer_from_pool(app, std::move(responder),
                   [&app, state, inside = std::move(inside), then = std::move(then)]() -> Result<json> {
                     if (!unload_model(app, inside)) return err(kModelInternalError);
                     then(*state);
                     return json(nullptr);
                   });
}

}  // namespace

void run_model_load_job(Shell& app) {
  AppState* state = find_app_state(app);
  if (!state) return;
  auto loaded = ensure_main_model(app);
  if (!loaded) {
    set_model_status(app, *state, ModelFailed{loaded.error()});
    return;
  }
  set_model_status(app, *state, ModelReady{});
  std::call_once(model_runtime(app).first_load_job, [&] { spawn_update_check(app); });
}

Status start_model_load_job(Shell& app) {
  return app.blocking_pool().spawn([&app] {
    // A failure inside the job poisons whatever lock it held; the process goes on without it.
    try {
      run_model_load_job(app);
    } catch (...) {
    }
  });
}

void spawn_update_check(Shell& app) {
  (void)app.blocking_pool().spawn([&app] {
    try {
      check_model_update(app);
    } catch (...) {
    }
  });
}

Result<json> get_model_status(Shell& app) {
  AppState* state = find_app_state(app);
  if (!state) return err(kStateNotRegistered);
  return serialize_model_status(current_model_status(*state));
}

Result<json> retry_model_load(Shell& app) {
  AppState* state = find_app_state(app);
  if (!state) return err(kStateNotRegistered);
  set_model_status(app, *state, ModelLoading{});
  start_model_load_job_or_die(app);
  return json(nullptr);
}

Result<json> get_model_update(Shell& app) {
  AppState* state = find_app_state(app);
  if (!state) return err(kStateNotRegistered);
  auto guard = state->pending_update.lock();
  if (guard.poisoned() || !*guard) return json(nullptr);
  return json(**guard);
}

Result<json> get_model_tier_state(Shell& app) {
  json out;
  out["current"] = tier_text(effective_model_tier(app));
  out["auto"] = read_model_tier(app) == ModelTier::Automatic;
  out["mediumAllowed"] = true;
  out["smallDownloaded"] = find_main_model_file(app, ModelTier::Small).has_value();
  out["mediumDownloaded"] = find_main_model_file(app, ModelTier::Medium).has_value();
  out["ramGb"] = app.env().total_physical_memory() >> 30;
  return out;
}

void reload_model(Shell& app, std::shared_ptr<Responder> responder) {
  unload_then(app, std::move(responder), nullptr, [&app](AppState& state) {
    set_model_status(app, state, ModelLoading{});
    start_model_load_job_or_die(app);
  });
}

void update_model(Shell& app, std::shared_ptr<Responder> responder) {
  // The files go while model_slot is still held: a load or a generation waiting for the slot would
  // otherwise find the old file, and lose it while llama.cpp reads it (a failed load), or load it
  // just before it is removed.
  const auto remove_files = [&app] {
    const ModelTier tier = effective_model_tier(app);
    remove_quietly(app.resolve(BaseDir::AppLocalData, tier_model_file(tier)));
    remove_quietly(app.resolve(BaseDir::AppLocalData, "models/main.gguf"));
    remove_quietly(model_source_path(app, tier));
    remove_quietly(app.resolve(BaseDir::AppLocalData, "models/main.source"));
  };
  unload_then(app, std::move(responder), remove_files, [](AppState& state) {
    auto pending = state.pending_update.lock();
    if (!pending.poisoned()) pending->reset();
  });
}

}  // namespace vestrion
