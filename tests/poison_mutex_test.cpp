#include "base/poison_mutex.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/stop_check.h"

namespace vestrion {
namespace {

TEST(PoisonMutex, NormalReleaseLeavesTheLockClean) {
  PoisonMutex<int> m(1);
  {
    PoisonGuard g(m);
    *g = 2;
  }
  PoisonGuard g(m);
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(PoisonMutex, FailureWhileHoldingPoisonsForEveryLaterHolder) {
  PoisonMutex<std::string> m("old");
  std::thread failing([&] {
    try {
      PoisonGuard g(m);
      *g = "half";
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  for (int i = 0; i < 2; ++i) {
    PoisonGuard g(m);
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, "half");  // the value stays reachable for holders that decide to go on
  }
}

// Locking inside a destructor that runs during unwinding is not a failure while holding.
TEST(PoisonMutex, GuardTakenDuringUnwindingAndReleasedNormallyDoesNotPoison) {
  PoisonMutex<int> m;
  struct TouchOnDestroy {
    PoisonMutex<int>& m;
    ~TouchOnDestroy() {
      PoisonGuard g(m);
      *g += 1;
    }
  };
  try {
    TouchOnDestroy touch{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  PoisonGuard g(m);
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(*g, 1);
}

// A stoppable wait for a lock another thread holds ends at the stop without the lock, leaving the
// holder's lock and value alone; once the holder is gone the same wait takes it.
TEST(PoisonMutex, StoppableLockEndsAtTheStopWithoutTheLock) {
  PoisonMutex<int> m(1);
  std::atomic<bool> stop{false};
  const StopCheck stopped = [&] { return stop.load(); };
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    PoisonGuard g(m);
    held = true;
    while (!release) std::this_thread::yield();
    *g = 2;
  });
  while (!held) std::this_thread::yield();
  {
    PoisonGuard<int> waiting(m, std::defer_lock);
    stop = true;
    EXPECT_FALSE(lock_unless_stopped(waiting, stopped));
    EXPECT_FALSE(waiting.owns_lock());
  }
  release = true;
  holder.join();

  stop = false;
  PoisonGuard<int> waiting(m, std::defer_lock);
  ASSERT_TRUE(lock_unless_stopped(waiting, stopped));
  EXPECT_EQ(*waiting, 2);
  EXPECT_FALSE(waiting.poisoned());
}

TEST(PoisonMutex, HoldersAreMutuallyExclusive) {
  PoisonMutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        PoisonGuard g(m);
        const long seen = *g;
        *g = seen + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*PoisonGuard(m), 80000);
}

}  // namespace
}  // namespace vestrion
