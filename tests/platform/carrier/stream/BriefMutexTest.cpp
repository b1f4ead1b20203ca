#include "platform/carrier/stream/detail/BriefMutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using foundation::vorant::carrier::stream::detail::BriefMutex;

struct Contention {
  const char* name;
  std::size_t threads;
  std::size_t rounds;
  std::chrono::microseconds hold;  // how long every 64th holder keeps the lock
};

class BriefMutexTest : public ::testing::TestWithParam<Contention> {};

// Every holder is alone inside, whether the waiters got the lock spinning or had to sleep for it,
// and every increment made under the lock is there at the end.
TEST_P(BriefMutexTest, HoldersAreAloneAndNoUpdateIsLost) {
  const Contention& contention = GetParam();
  BriefMutex mutex;
  std::size_t counter = 0;  // touched under the lock only
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < contention.threads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < contention.rounds; ++round) {
        const std::lock_guard lock(mutex);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        if ((round + t) % 64 == 0 && contention.hold.count() > 0) std::this_thread::sleep_for(contention.hold);
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, contention.threads * contention.rounds);
}

INSTANTIATE_TEST_SUITE_P(Contentions, BriefMutexTest,
                         ::testing::Values(Contention{"BriefHolders", 4, 20000, std::chrono::microseconds(0)},
                                           Contention{"HoldersThatSendWaitersToSleep", 3, 640,
                                                      std::chrono::microseconds(300)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BriefMutex, TryLockFailsWhileHeldAndAWaiterAsleepGetsTheLockOnItsRelease) {
  BriefMutex mutex;
  mutex.lock();
  EXPECT_FALSE(mutex.try_lock());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    mutex.lock();
    got = true;
    mutex.unlock();
  });
  // Long past the waiter's spinning: it sleeps now, and only the unlock can wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
