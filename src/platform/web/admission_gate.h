#pragma once
// A counting semaphore for coroutines and other asynchronous waiters: a
// bounded number hold a slot at once, the others wait in arrival order
// without blocking their thread.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

namespace platform::web {

class AdmissionGate {
 public:
  explicit AdmissionGate(std::size_t slots) : free_(slots) {}
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  // Completes with true once a slot is held (give it back with leave()),
  // or false when the gate was closed. The completion runs on the waiter's
  // own executor, never inside this call.
  template <class Token>
  auto async_enter(Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this](auto handler) {
          Waiter w{boost::asio::get_associated_executor(handler), Handler(std::move(handler))};
          enter(std::move(w));
        },
        token);
  }
  void leave();
  // Wakes every waiter with false; later entries fail at once.
  void close();

 private:
  using Handler = boost::asio::any_completion_handler<void(bool)>;
  struct Waiter {
    boost::asio::any_io_executor executor;  // where the waiter resumes
    Handler handler;
  };
  void enter(Waiter waiter);
  static void complete(Waiter waiter, bool admitted);

  std::mutex mutex_;
  std::size_t free_;
  bool closed_ = false;
  std::deque<Waiter> waiting_;
};

// A held slot, given back when it goes.
class GatePass {
 public:
  GatePass() = default;
  explicit GatePass(AdmissionGate& gate) : gate_(&gate) {}
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  ~GatePass() {
    if (gate_) gate_->leave();
  }
  explicit operator bool() const { return gate_ != nullptr; }
  void hold(AdmissionGate& gate) { gate_ = &gate; }

 private:
  AdmissionGate* gate_ = nullptr;
};

}  // namespace platform::web
