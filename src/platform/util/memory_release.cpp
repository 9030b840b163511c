#include "platform/util/memory_release.h"

#include <malloc.h>

#include <algorithm>

namespace platform::util {

namespace {

// Bytes in free chunks of every arena, trimmed or not. The look locks each
// arena in turn for well under a millisecond on an ordinary heap.
std::size_t free_heap_bytes() { return mallinfo2().fordblks; }

}  // namespace

MemoryReleaser::MemoryReleaser(std::chrono::milliseconds interval, std::size_t threshold)
    : interval_(interval), threshold_(threshold) {
  // Fixed thresholds. glibc raises both as large blocks are freed (up to
  // 32 MiB for mmap, 64 MiB for trimming), and then a thread's heap keeps
  // that much free memory at its top for good: malloc_trim hands back the
  // free memory between chunks, but the top only of the main heap.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // larger blocks are mapped, and unmapped when freed
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);  // a heap's free top past this shrinks when it grows free
  thread_ = std::thread([this] { run(); });
}

MemoryReleaser::~MemoryReleaser() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Free bytes only count once: a trim leaves them on the free lists (their
// pages gone), so the mark is where they stood after it. Memory reused
// and freed again lowers the mark first, and counts again.
void MemoryReleaser::run() {
  std::size_t lowest = free_heap_bytes();
  std::unique_lock lock(mutex_);
  while (!cv_.wait_for(lock, interval_, [this] { return stopping_; })) {
    std::size_t free_now = free_heap_bytes();
    lowest = std::min(lowest, free_now);
    if (free_now - lowest < threshold_) continue;
    lock.unlock();
    ::malloc_trim(0);
    lowest = free_heap_bytes();
    lock.lock();
  }
}

}  // namespace platform::util
