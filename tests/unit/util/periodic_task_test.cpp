// A job run again and again on its own thread, and stopped at once.
#include "platform/util/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using platform::util::PeriodicTask;

TEST(PeriodicTask, RunsEveryPeriodAndKeepsGoingAfterAJobThatThrows) {
  std::atomic<int> runs{0};
  {
    PeriodicTask task(10ms, [&] {
      if (++runs == 1) throw std::runtime_error("prima volta");
    });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (runs < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(runs.load(), 4);
  int after = runs;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), after) << "no run once destroyed";
}

TEST(PeriodicTask, NothingRunsBeforeThePeriodAndDestructionDoesNotWaitForIt) {
  std::atomic<int> runs{0};
  auto t0 = std::chrono::steady_clock::now();
  {
    PeriodicTask task(std::chrono::hours(24), [&] { ++runs; });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(runs.load(), 0);
}

TEST(PeriodicTask, DestructionWaitsForTheRunInProgress) {
  std::atomic<bool> started{false}, finished{false};
  {
    PeriodicTask task(1ms, [&] {
      if (started.exchange(true)) return;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(finished.load());
}
