#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform::web {

// A live WebSocket connection as handlers see it. Sending only queues the
// frame: a slow or dead peer never blocks the sender. Thread-safe.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues a text frame whose bytes may be shared with other connections:
  // a broadcast is held once in memory, however many queues it waits in.
  // false when the connection is closed, or when its queue was full and it
  // was dropped for that (its queue is emptied at once).
  virtual bool send_shared(std::shared_ptr<const std::string> text) = 0;
  bool send_text(std::string text) { return send_shared(std::make_shared<const std::string>(std::move(text))); }
  virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;
};

}  // namespace platform::web
