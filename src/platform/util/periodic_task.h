#pragma once
// A job run again and again on a thread of its own: one period after the
// end of its last run, the first time one period after construction. A run
// that throws is dropped; the next comes a period later. The destructor
// waits for a run in progress, then joins.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::util {

class PeriodicTask {
public:
  PeriodicTask(std::chrono::milliseconds period, std::function<void()> job);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

private:
  void run();
  const std::chrono::milliseconds period_;
  const std::function<void()> job_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::util
