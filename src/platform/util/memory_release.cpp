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
    : threshold_(threshold) {
  // Fixed thresholds. glibc raises both as large blocks are freed (up to
  // 32 MiB for mmap, 64 MiB for trimming), and then a thread's heap keeps
  // that much free memory at its top for good: malloc_trim hands back the
  // free memory between chunks, but the top only of the main heap.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // larger blocks are mapped, and unmapped when freed
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);  // a heap's free top past this shrinks when it grows free
  lowest_ = free_heap_bytes();
  task_.emplace(interval, [this] { look(); });
}

// Free bytes only count once: a trim leaves them on the free lists (their
// pages gone), so the mark is where they stood after it. Memory reused
// and freed again lowers the mark first, and counts again.
void MemoryReleaser::look() {
  std::size_t free_now = free_heap_bytes();
  lowest_ = std::min(lowest_, free_now);
  if (free_now - lowest_ < threshold_) return;
  ::malloc_trim(0);
  lowest_ = free_heap_bytes();
}

}  // namespace platform::util
