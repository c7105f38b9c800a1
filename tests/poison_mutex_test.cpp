#include "base/poison_mutex.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vestrion {
namespace {

TEST(PoisonMutex, NormalReleaseLeavesTheLockClean) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    *g = 2;
  }
  auto g = m.lock();
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(PoisonMutex, FailureWhileHoldingPoisonsForEveryLaterHolder) {
  PoisonMutex<std::string> m("old");
  std::thread failing([&] {
    try {
      auto g = m.lock();
      *g = "half";
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  for (int i = 0; i < 2; ++i) {
    auto g = m.lock();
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
      auto g = m.lock();
      *g += 1;
    }
  };
  try {
    TouchOnDestroy touch{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto g = m.lock();
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(*g, 1);
}

// The lock travels with a moved guard; the emptied guard neither releases nor poisons it, even
// when it ends during unwinding.
TEST(PoisonMutex, MovedGuardCarriesTheLock) {
  PoisonMutex<int> m;
  std::optional<PoisonMutex<int>::Guard> kept;
  try {
    auto g = m.lock();
    kept.emplace(std::move(g));
    throw std::runtime_error("after the move");
  } catch (const std::runtime_error&) {
  }
  std::atomic<bool> other_has_it{false};
  std::thread other([&] {
    auto g = m.lock();
    other_has_it = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_has_it);
  kept.reset();
  other.join();
  EXPECT_TRUE(other_has_it);
  EXPECT_FALSE(m.lock().poisoned());
}

TEST(PoisonMutex, HoldersAreMutuallyExclusive) {
  PoisonMutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto g = m.lock();
        const long seen = *g;
        *g = seen + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock(), 80000);
}

}  // namespace
}  // namespace vestrion
