#pragma once
// Open connections counted in total and per client address, so that one
// host (or a crowd of them) cannot take every descriptor of the process
// and leave the others unserved.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::web {

class ConnectionLimits {
 public:
  ConnectionLimits(std::size_t total, std::size_t per_address) : total_(total), per_address_(per_address) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // One open connection, counted until it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(o.owner_), address_(std::move(o.address_)) { o.owner_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    friend class ConnectionLimits;
    Slot(ConnectionLimits* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    void release();
    ConnectionLimits* owner_ = nullptr;
    std::string address_;
  };

  enum class Refusal { none, total, per_address };
  struct Admission {
    std::optional<Slot> slot;
    Refusal refusal = Refusal::none;
  };
  // A slot for a new connection from `address`, unless either bound is reached.
  Admission admit(const std::string& address);
  // Changes the total bound (connections already open stay).
  void set_total(std::size_t total);
  std::size_t total_limit() const;
  std::size_t open() const;

 private:
  void release(const std::string& address);

  mutable std::mutex mutex_;
  std::size_t total_;
  std::size_t per_address_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> by_address_;
};

}  // namespace platform::web
