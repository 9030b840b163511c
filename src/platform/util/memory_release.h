#pragma once
// Gives heap memory that large work freed back to the system. glibc keeps
// what is freed for reuse, and pages between chunks still in use are never
// returned by themselves: after a large upload, render or export the
// process stayed at its peak for good. A background thread looks at the
// heap's free bytes every `interval`; once `threshold` more lie free than
// at their lowest since the last look that trimmed, malloc_trim(0) hands
// their pages back. Without glibc's allocator (a sanitizer's) it does
// nothing.
#include <chrono>
#include <cstddef>
#include <optional>

#include "platform/util/periodic_task.h"

namespace platform::util {

class MemoryReleaser {
 public:
  MemoryReleaser(std::chrono::milliseconds interval, std::size_t threshold);
  MemoryReleaser(const MemoryReleaser&) = delete;
  MemoryReleaser& operator=(const MemoryReleaser&) = delete;

 private:
  void look();

  std::size_t threshold_;
  std::size_t lowest_;
  std::optional<PeriodicTask> task_;  // last: stopped before the rest goes
};

}  // namespace platform::util
