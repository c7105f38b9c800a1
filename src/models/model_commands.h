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
// thread.
Status start_model_load_job(Shell& app);

// Starts check_model_update on the blocking pool without waiting for it; a thread the pool cannot
// start is told on stderr (nobody waits for the check).
void spawn_update_check(Shell& app);

// The current ModelStatus as JSON; never an error.
Result<json> get_model_status(Shell& app);

// Sends loading and starts a new load job; answers null. When the pool cannot start the job's
// thread, the status becomes failed with the system's text, which is also the answer.
Result<json> retry_model_load(Shell& app);

// The pending update text, or null (also while its mutex is poisoned).
Result<json> get_model_update(Shell& app);

// {"current","auto","mediumAllowed","smallDownloaded","mediumDownloaded","ramGb"}.
Result<json> get_model_tier_state(Shell& app);

// Stops every generation accepted before it (cancel_generations), frees the model once model_slot
// is free, sends loading and starts a new load job; answers null, or "внутренняя ошибка модели,
// перезапустите приложение" when the slot is poisoned. Returns at once; the answer comes from the
// blocking pool. A load job whose thread cannot start: as retry_model_load.
void reload_model(Shell& app, std::shared_ptr<Responder> responder);

// Fetches the effective tier's model as the manifest now names it into the staged file beside the
// working one (tier_update_file), while the working model stays loaded and usable; once the new
// file is whole and verified (digest, or the GGUF pre-check without one), waits for model_slot,
// renames it over the tier's file, writes its record, frees the old model, clears the pending
// update, sends loading and starts a load job. Answers null then. A failure answers its error text
// (the download's, a rename's, or "внутренняя ошибка модели, перезапустите приложение" for a
// poisoned slot) and changes nothing else: the model, its file, its record, the status and the
// pending update stay as they were, and no staged file is left. Returns at once; the answer comes
// from the blocking pool, after the download.
void update_model(Shell& app, std::shared_ptr<Responder> responder);

}  // namespace vestrion
