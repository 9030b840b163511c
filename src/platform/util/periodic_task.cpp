#include "platform/util/periodic_task.h"

#include <utility>

namespace platform::util {

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<void()> job)
    : period_(period), job_(std::move(job)), thread_([this] { run(); }) {}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PeriodicTask::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cv_.wait_for(lock, period_, [this] { return stopping_; })) return;
    lock.unlock();
    try {
      job_();
    } catch (...) {
    }
    lock.lock();
  }
}

}  // namespace platform::util
