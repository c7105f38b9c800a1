// A mutex that remembers a failure inside it. A guard released while an exception unwinds marks
// the lock poisoned; later holders see the mark and decide what to answer (an error text or a
// default). Thread-safe.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace vestrion {

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(&m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guard(PoisonMutex& m, std::try_to_lock_t)
        : m_(&m), lock_(m.mu_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
    }
    // Whether the lock is held: always after lock(), only when it was free after try_lock().
    bool owns_lock() const { return lock_.owns_lock(); }
    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return m_->poisoned_; }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }

   private:
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Blocks until the lock is held. Check Guard::poisoned() before trusting the value.
  Guard lock() { return Guard(*this); }
  // Takes the lock only when it is free at once; see Guard::owns_lock(). For waits that must stay
  // stoppable.
  Guard try_lock() { return Guard(*this, std::try_to_lock); }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // only touched while mu_ is held
  T value_{};
};

// The error text of a task that finds its lock poisoned.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace vestrion
