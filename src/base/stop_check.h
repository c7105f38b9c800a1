// A stop request as long work sees it, and waits that a stop can end. A generation passes its
// check down to every step that may take long (waiting for a lock, a model's decode, embeddings),
// so that a stop ends the call within a few milliseconds in whatever phase it is.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/poison_mutex.h"

namespace vestrion {

// True once the work should end. Empty means "never stopped". Called often: must be cheap and
// thread-safe (it may be called from a library's compute thread).
using StopCheck = std::function<bool()>;

inline bool is_stopped(const StopCheck& stopped) { return stopped && stopped(); }

// How often a stoppable wait looks at the lock and at the stop: the longest a stop waits here.
inline constexpr std::chrono::milliseconds kStopPollInterval{5};

// Takes the guard's lock, waiting as long as it takes, unless `stopped` says so first: then false
// and the lock is not held. Without a check it waits like the blocking constructor.
// The analysis cannot follow the polling loop; the annotation states its outcome.
template <class T>
bool lock_unless_stopped(PoisonGuard<T>& guard, const StopCheck& stopped) TRY_ACQUIRE(true, guard);

template <class T>
bool lock_unless_stopped(PoisonGuard<T>& guard, const StopCheck& stopped) NO_THREAD_SAFETY_ANALYSIS {
  if (!stopped) {
    guard.lock();
    return true;
  }
  for (;;) {
    if (guard.try_lock()) return true;
    if (stopped()) return false;
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

}  // namespace vestrion
