#include "platform/web/connection_limits.h"

namespace platform::web {

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    address_ = std::move(o.address_);
    o.owner_ = nullptr;
  }
  return *this;
}

void ConnectionLimits::Slot::release() {
  if (owner_) owner_->release(address_);
  owner_ = nullptr;
}

ConnectionLimits::Admission ConnectionLimits::admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) return {std::nullopt, Refusal::total};
  auto it = by_address_.try_emplace(address, 0).first;
  if (it->second >= per_address_) {
    if (it->second == 0) by_address_.erase(it);
    return {std::nullopt, Refusal::per_address};
  }
  ++it->second;
  ++open_;
  return {Slot(this, address), Refusal::none};
}

void ConnectionLimits::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  --open_;
  auto it = by_address_.find(address);
  if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

void ConnectionLimits::set_total(std::size_t total) {
  std::lock_guard lock(mutex_);
  total_ = total;
}

std::size_t ConnectionLimits::total_limit() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ConnectionLimits::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace platform::web
