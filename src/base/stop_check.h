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

// The lock, or a guard that does not own it (Guard::owns_lock() false) once `stopped` says so
// first. Without a check it is lock().
template <class T>
typename PoisonMutex<T>::Guard lock_unless_stopped(PoisonMutex<T>& mutex, const StopCheck& stopped) {
  if (!stopped) return mutex.lock();
  for (;;) {
    auto guard = mutex.try_lock();
    if (guard.owns_lock() || stopped()) return guard;
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

}  // namespace vestrion
