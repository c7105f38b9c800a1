#include "models/model_commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/files.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "models/app_state.h"
#include "models/model_loader.h"
#include "models/model_runtime.h"
#include "models/model_status.h"
#include "models/model_tier.h"
#include "models/update_check.h"
#include "net/download.h"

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

// Waits for model_slot and frees the model. False when the slot is poisoned (nothing freed).
bool unload_model(Shell& app) {
  auto slot = model_slot(app).lock();
  if (slot.poisoned()) return false;
  slot->reset();
  return true;
}

// Files only (a folder of that name stays); every failure is ignored.
void remove_quietly(const Result<std::filesystem::path>& path) {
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

// reload_model's steps: a running generation is told to stop at once, then, off the window's
// thread, the model is freed and `then` runs after model_slot is released; the answer is null, or
// the internal-error text when model_slot is poisoned (nothing else is done then).
void unload_then(Shell& app, std::shared_ptr<Responder> responder, std::function<void(AppState&)> then) {
  AppState* state = find_app_state(app);
  if (!state) return responder->reject(kStateNotRegistered);
  state->cancel_generations();
  answer_from_pool(app, std::move(responder), [&app, state, then = std::move(then)]() -> Result<json> {
    if (!unload_model(app)) return err(kModelInternalError);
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
  unload_then(app, std::move(responder), [&app](AppState& state) {
    set_model_status(app, state, ModelLoading{});
    start_model_load_job_or_die(app);
  });
}

namespace {

constexpr const char* kCannotResolve = "cannot resolve AppLocalData path: ";

// Puts the verified staged file in place of the tier's model while model_slot is held (no load and
// no generation reads the file meanwhile), frees the model, and writes the record of the new file.
// A failed rename leaves the working model loaded and its file and record as they were.
Status swap_in_update(Shell& app, ModelTier tier, const std::filesystem::path& staged,
                      const std::filesystem::path& destination, const FetchedChatModel& fetched) {
  auto slot = model_slot(app).lock();
  if (slot.poisoned()) return err(kModelInternalError);
  if (::rename(staged.c_str(), destination.c_str()) != 0) {
    const int e = errno;
    return err("rename(" + display_path(staged) + " -> " + display_path(destination) + "): " + os_error_text(e));
  }
  sync_folder(destination.parent_path());
  write_model_source(app, tier, fetched.remote_name, fetched.digest);
  // A legacy model of the folder would otherwise stand beside the new one.
  remove_quietly(app.resolve(BaseDir::AppLocalData, "models/main.gguf"));
  remove_quietly(app.resolve(BaseDir::AppLocalData, "models/main.source"));
  slot->reset();
  return {};
}

Result<json> run_update(Shell& app, AppState& state) {
  // One update at a time: a second one waits and then fetches the file anew.
  std::lock_guard one_at_a_time(model_runtime(app).update_mu);
  const ModelTier tier = effective_model_tier(app);
  auto destination = app.resolve(BaseDir::AppLocalData, tier_model_file(tier));
  if (!destination) return err(kCannotResolve + destination.error());
  auto staged = app.resolve(BaseDir::AppLocalData, tier_update_file(tier));
  if (!staged) return err(kCannotResolve + staged.error());
  if (auto folder = create_destination_folder(*staged); !folder) return Error{folder.error()};

  // The working model stays loaded and usable the whole time: the new file is fetched and checked
  // beside it, and only a whole, verified file replaces it.
  auto fetched = fetch_chat_model(app, tier, *staged, nullptr);
  if (!fetched) return Error{fetched.error()};
  if (Status swapped = swap_in_update(app, tier, *staged, *destination, *fetched); !swapped) {
    ::unlink(staged->c_str());
    return Error{swapped.error()};
  }
  {
    auto pending = state.pending_update.lock();
    if (!pending.poisoned()) pending->reset();
  }
  set_model_status(app, state, ModelLoading{});
  start_model_load_job_or_die(app);
  return json(nullptr);
}

}  // namespace

void update_model(Shell& app, std::shared_ptr<Responder> responder) {
  AppState* state = find_app_state(app);
  if (!state) return responder->reject(kStateNotRegistered);
  answer_from_pool(app, std::move(responder), [&app, state] { return run_update(app, *state); });
}

}  // namespace vestrion
