#include "platform/web/admission_gate.h"

#include <boost/asio/post.hpp>

namespace platform::web {

// Posted to the handler's own executor: a waiter never resumes on the
// thread that gave the slot back.
void AdmissionGate::complete(Waiter waiter, bool admitted) {
  auto ex = waiter.executor;
  boost::asio::post(ex, [h = std::move(waiter.handler), admitted]() mutable { std::move(h)(admitted); });
}

void AdmissionGate::enter(Waiter handler) {
  std::unique_lock lock(mutex_);
  if (closed_ || free_ > 0) {
    bool admitted = !closed_;
    if (admitted) --free_;
    lock.unlock();
    complete(std::move(handler), admitted);
    return;
  }
  waiting_.push_back(std::move(handler));
}

void AdmissionGate::leave() {
  std::unique_lock lock(mutex_);
  if (waiting_.empty()) {
    ++free_;
    return;
  }
  // The slot passes straight to the first waiter.
  Waiter next = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  complete(std::move(next), true);
}

void AdmissionGate::close() {
  std::deque<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    woken.swap(waiting_);
  }
  for (auto& h : woken) complete(std::move(h), false);
}

}  // namespace platform::web
