#pragma once
// Counts events per key within a sliding window, in bounded memory: at most
// `max_keys` keys of at most `limit` remembered events each.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform::util {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(std::size_t limit, std::chrono::seconds window, std::size_t max_keys = 10000)
      : limit_(limit), window_(window), max_keys_(max_keys) {}

  // True when `limit` events of the key fall within the window before now.
  bool blocked(const std::string& key, Clock::time_point now = Clock::now());
  void record(const std::string& key, Clock::time_point now = Clock::now());
  // Records the event unless the key is blocked; false when blocked. One
  // step under the lock: of callers racing on one key, at most `limit` pass.
  bool try_acquire(const std::string& key, Clock::time_point now = Clock::now());
  // Forgets the key's latest event: an acquired attempt that turned out not
  // to count.
  void release(const std::string& key);
  void clear(const std::string& key);

 private:
  using Events = std::deque<Clock::time_point>;
  void prune(Events& e, Clock::time_point now) const;
  void make_room(Clock::time_point now);
  bool blocked_locked(const std::string& key, Clock::time_point now);
  void record_locked(const std::string& key, Clock::time_point now);

  std::size_t limit_;
  std::chrono::seconds window_;
  std::size_t max_keys_;
  std::mutex mutex_;
  std::unordered_map<std::string, Events> keys_;
};

}  // namespace platform::util
