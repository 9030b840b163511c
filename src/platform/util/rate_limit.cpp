#include "platform/util/rate_limit.h"

#include <algorithm>

namespace platform::util {

void RateLimiter::prune(Events& e, Clock::time_point now) const {
  while (!e.empty() && now - e.front() >= window_) e.pop_front();
}

bool RateLimiter::blocked(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return blocked_locked(key, now);
}

bool RateLimiter::blocked_locked(const std::string& key, Clock::time_point now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  prune(it->second, now);
  if (it->second.empty()) {
    keys_.erase(it);
    return false;
  }
  return it->second.size() >= limit_;
}

// Past max_keys, keys whose events have all expired go first; then the key
// whose latest event is the oldest, so a flood of fresh keys cannot push the
// memory up, only forget the quietest entries.
void RateLimiter::make_room(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    prune(it->second, now);
    it = it->second.empty() ? keys_.erase(it) : std::next(it);
  }
  if (keys_.size() < max_keys_) return;
  auto oldest = std::min_element(keys_.begin(), keys_.end(),
                                 [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
  if (oldest != keys_.end()) keys_.erase(oldest);
}

void RateLimiter::record(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  record_locked(key, now);
}

void RateLimiter::record_locked(const std::string& key, Clock::time_point now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= max_keys_) make_room(now);
    it = keys_.emplace(key, Events{}).first;
  }
  prune(it->second, now);
  it->second.push_back(now);
  while (it->second.size() > limit_) it->second.pop_front();
}

bool RateLimiter::try_acquire(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (blocked_locked(key, now)) return false;
  record_locked(key, now);
  return true;
}

void RateLimiter::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  if (!it->second.empty()) it->second.pop_back();
  if (it->second.empty()) keys_.erase(it);
}

void RateLimiter::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
}

}  // namespace platform::util
