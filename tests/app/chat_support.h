#pragma once
// The chat's view of the test kit's WebSocket client: frames read as JSON,
// awaited by type, or drained until the line is quiet.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A refused handshake throws this.
#include <boost/system/system_error.hpp>

#include "platform/web/json.h"
#include "testkit.h"

namespace chattest {

using platform::Json;
using namespace std::chrono_literals;
using PeerLoop = testkit::WsLoop;
using PeerOptions = testkit::WsOptions;

class ChatPeer : public testkit::WsClient {
 public:
  using testkit::WsClient::WsClient;

  void send(const Json& j) { WsClient::send(j.dump()); }
  void send_raw(const std::string& text) { WsClient::send(text); }

  // The next frame, or nothing when none came within the timeout.
  std::optional<Json> next(std::chrono::milliseconds timeout = 3s) {
    auto text = receive(timeout);
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }
  // The next frame of that type; frames of other types before it are dropped.
  Json expect(const std::string& type, std::chrono::milliseconds timeout = 3s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto j = next(left);
      if (j && j->value("type", "") == type) return *j;
    }
    throw std::runtime_error("no frame of type " + type);
  }
  // Every frame that comes until the line has been quiet for `quiet`.
  std::vector<Json> drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<Json> out;
    while (auto j = next(quiet)) out.push_back(std::move(*j));
    return out;
  }
  // The reason text of the server's close, empty while open.
  std::string close_reason() const {
    auto r = WsClient::close_reason();
    return r ? r->second : std::string();
  }
};

// A client that reads from the start.
inline std::shared_ptr<ChatPeer> connect_peer(PeerLoop& loop, unsigned short port, const std::string& target,
                                              PeerOptions o = {}) {
  auto p = std::make_shared<ChatPeer>(loop, port, target, std::move(o));
  p->start();
  return p;
}

}  // namespace chattest
