#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/util/rate_limit.h"

using platform::util::RateLimiter;
using std::chrono::seconds;

namespace {
const RateLimiter::Clock::time_point t0 = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
}

// Many threads racing on one key: no more than the limit ever pass.
TEST(RateLimiter, RacingAcquisitionsPassNoMoreThanTheLimit) {
  RateLimiter limiter(10, seconds(900));
  std::atomic<int> passed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 5; ++k)
        if (limiter.try_acquire("chiave", t0)) ++passed;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 10);
  EXPECT_TRUE(limiter.blocked("chiave", t0));
}

TEST(RateLimiter, ReleaseGivesBackOnlyTheLatestAttempt) {
  RateLimiter limiter(2, seconds(900));
  ASSERT_TRUE(limiter.try_acquire("a", t0));
  ASSERT_TRUE(limiter.try_acquire("a", t0 + seconds(10)));
  EXPECT_FALSE(limiter.try_acquire("a", t0 + seconds(20)));
  limiter.release("a");  // the attempt at +10 s
  EXPECT_TRUE(limiter.try_acquire("a", t0 + seconds(30)));
  EXPECT_FALSE(limiter.try_acquire("a", t0 + seconds(40)));
  // The one at 0 s leaves the window at 900 s; the one at 30 s still counts.
  EXPECT_TRUE(limiter.try_acquire("a", t0 + seconds(900)));
  EXPECT_FALSE(limiter.try_acquire("a", t0 + seconds(901)));

  // Releasing what was never counted gives nothing away.
  limiter.release("b");
  limiter.release("b");
  EXPECT_TRUE(limiter.try_acquire("b", t0));
  EXPECT_TRUE(limiter.try_acquire("b", t0));
  EXPECT_FALSE(limiter.try_acquire("b", t0));
}
