// The model-load job and the bodies of the model commands. The sync bodies run on the window's
// thread and never block it: reload_model and update_model wait for model_slot on the blocking
// pool and answer through the responder when they are done.
#pragma once

#include <memory>

#include "bridge/shell.h"

namespace vestrion {

inline constexpr const char* kModelInternalError = "внутренняя ошибка модели, перезапустите приложение";

// ensure_main_model, then ready or failed through set_model_status; the first job of the run
// that succeeds starts the update check. Blocking; runs on the blocking pool.
void run_model_load_job(Shell& app);

// Queues run_model_load_job on the blocking pool; the pool's error text when it cannot start a
// thread (fatal for the callers on the window's thread).
Status start_model_load_job(Shell& app);

// Starts check_model_update on the blocking pool without waiting for it.
void spawn_update_check(Shell& app);

// The current ModelStatus as JSON; never an error.
Result<json> get_model_status(Shell& app);

// Sends loading and starts a new load job; answers null.
Result<json> retry_model_load(Shell& app);

// The pending update text, or null (also while its mutex is poisoned).
Result<json> get_model_update(Shell& app);

// {"current","auto","mediumAllowed","smallDownloaded","mediumDownloaded","ramGb"}.
Result<json> get_model_tier_state(Shell& app);

// Stops every generation accepted before it (cancel_generations), frees the model once model_slot
// is free, sends loading and starts a new load job; answers null, or "внутренняя ошибка модели,
// перезапустите приложение" when the slot is poisoned. Returns at once; the answer comes from the
// blocking pool.
void reload_model(Shell& app, std::shared_ptr<Responder> responder);

// Stops every generation accepted before it (cancel_generations), frees the model once model_slot
// is free and, still holding it, deletes the effective tier's AppLocalData model and record (and
// the legacy ones), so that no load finds them afterwards; then clears the pending update. Answers
// null or the same error text as reload_model. Returns at once; the answer comes from the blocking
// pool.
void update_model(Shell& app, std::shared_ptr<Responder> responder);

}  // namespace vestrion
