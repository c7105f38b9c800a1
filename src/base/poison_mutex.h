// A mutex that remembers a failure inside it. A guard released while an exception unwinds marks
// the lock poisoned; later holders see the mark and decide what to answer (an error text or a
// default). Thread-safe.
//
// The value is reached only through a PoisonGuard, so it cannot be touched without the lock. The
// mutex is a capability for clang's thread-safety analysis: a function may say REQUIRES(slot), and
// a lock order ACQUIRED_AFTER(other). The analysis follows a guard only when it is constructed in
// place (`PoisonGuard slot(state.model_slot);`), never one returned from a function, which is why
// there is no lock() that returns a guard.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace vestrion {

template <class T>
class PoisonGuard;

template <class T>
class CAPABILITY("mutex") PoisonMutex {
 public:
  using Guard = PoisonGuard<T>;

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

 private:
  friend class PoisonGuard<T>;
  std::mutex mu_;
  bool poisoned_ = false;  // only touched while mu_ is held
  T value_{};
};

template <class T>
class SCOPED_CAPABILITY PoisonGuard {
 public:
  // Blocks until the lock is held. Check poisoned() before trusting the value.
  explicit PoisonGuard(PoisonMutex<T>& m) ACQUIRE(m)
      : m_(&m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
  // Does not take the lock; try_lock() or lock_unless_stopped (base/stop_check.h) may later.
  PoisonGuard(PoisonMutex<T>& m, std::defer_lock_t) EXCLUDES(m)
      : m_(&m), lock_(m.mu_, std::defer_lock), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() RELEASE() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

  // Blocks until the lock is held (a guard made with std::defer_lock).
  void lock() ACQUIRE() { lock_.lock(); }
  // Takes the lock only when it is free at once. For waits that must stay stoppable.
  bool try_lock() TRY_ACQUIRE(true) { return lock_.try_lock(); }
  // Whether the lock is held: always after the blocking constructor.
  bool owns_lock() const { return lock_.owns_lock(); }
  // True when an earlier holder failed while holding the lock.
  bool poisoned() const { return m_->poisoned_; }
  T& operator*() { return m_->value_; }
  T* operator->() { return &m_->value_; }

 private:
  PoisonMutex<T>* m_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// The error text of a task that finds its lock poisoned.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace vestrion
