#pragma once
#include <cstdint>
#include <string>

namespace platform::web {

// A live WebSocket connection as handlers see it. Sending only queues the
// frame: a slow or dead peer never blocks the sender. Thread-safe.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // false when the connection is closed (or its queue overflowed and it was dropped).
  virtual bool send_text(std::string text) = 0;
  virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;
};

}  // namespace platform::web
