#pragma once
// What a chat connection does with each frame its client sends: new
// messages with replies and mentions, edits, deletions, typing, and the
// channel and presence lists.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/chat/manager.h"

namespace novatrio {
struct App;
}

namespace novatrio::chat {

// A frame that is no JSON object, or a value of the wrong kind in it.
struct BadFrame : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The connection a frame came from.
struct Sender {
  App& app;
  ChatConnectionManager& manager;
  ConnectionId connection;
  std::int64_t user_id;
  Json name;  // as read when the connection opened
};

// Handles one text frame. Refused requests are answered with an "error"
// notice; BadFrame and storage failures are thrown, and end the connection.
void handle_client_frame(const Sender& s, const std::string& text);

}  // namespace novatrio::chat
