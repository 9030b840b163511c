#pragma once
// The registry of live chat connections: who is connected (every open
// connection of a user, several tabs included), the names read at
// connection time, and the live channel set of each user, which decides
// where broadcasts go.
//
// Thread-safe: every operation holds one lock for its own reads and
// changes, never across a send. Sending only queues the frame on the
// connection's own outgoing queue, so a slow or stalled recipient delays
// nobody; a connection whose queue overflows is closed by the web layer,
// and the failed send unregisters it here without any notice.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <map>
#include <vector>

#include "platform/web/json.h"
#include "platform/web/websocket.h"

namespace novatrio::chat {

using platform::Json;
using ConnectionId = std::uint64_t;

struct OnlineUser {
  std::int64_t user_id = 0;
  Json user_name;  // the name read at connection time (null when the user has none)
};

class ChatConnectionManager {
 public:
  // Registers an open connection of the user; the user's live channel set
  // becomes `channels` (the user's memberships, read now). When this is the
  // user's first open connection, "user_joined" goes to each of the user's
  // channels, the user excluded.
  ConnectionId connect(std::int64_t user_id, Json name, std::shared_ptr<platform::web::WebSocket> socket,
                       const std::vector<std::int64_t>& channels);

  // What the closing of a user's last connection leaves behind.
  struct Departure {
    std::int64_t user_id = 0;
    Json name;  // "Sconosciuto" when the name was missing
    std::set<std::int64_t> channels;
  };
  // Unregisters one connection, without notice. When it was the user's last,
  // the user's name and live set go too and are given back.
  std::optional<Departure> disconnect(ConnectionId id);
  // The client closed the connection: disconnect, and when the user has no
  // other connection left, "user_left" to each channel of the live set.
  void connection_closed(ConnectionId id);

  // To every connection whose user's live set holds the channel, except the
  // excluded user's connections.
  void broadcast_to_channel(std::int64_t channel_id, const Json& message,
                            std::optional<std::int64_t> exclude_user = std::nullopt);
  // broadcast_to_channel once for each channel of the user's live set: a
  // user sharing several channels receives the message once per channel.
  void broadcast_to_user_channels(std::int64_t user_id, const Json& message,
                                  std::optional<std::int64_t> exclude_user = std::nullopt);
  // To every open connection of the user; true when at least one took it.
  bool send_to_user(std::int64_t user_id, const Json& message);
  // To one connection (the answer to a request it made).
  bool send_to_connection(ConnectionId id, const Json& message);

  // Connected users, each once, in the order they came online; with a
  // channel, those whose live set holds it.
  std::vector<OnlineUser> get_online_users(std::optional<std::int64_t> channel_id = std::nullopt) const;
  // The same as a JSON list of {user_id, user_name}.
  Json online_users_json(std::optional<std::int64_t> channel_id = std::nullopt) const;
  bool is_online(std::int64_t user_id) const;
  // Live-set changes that follow memberships made or ended while connected.
  void add_user_to_channel(std::int64_t user_id, std::int64_t channel_id);
  void remove_user_from_channel(std::int64_t user_id, std::int64_t channel_id);
  bool in_live_set(std::int64_t user_id, std::int64_t channel_id) const;

  std::size_t connection_count() const;

 private:
  struct Connection {
    std::int64_t user_id = 0;
    std::shared_ptr<platform::web::WebSocket> socket;
  };
  struct Target {
    ConnectionId id;
    std::int64_t user_id;
    std::shared_ptr<platform::web::WebSocket> socket;
  };
  struct Presence {
    Json name;
    std::vector<ConnectionId> connections;  // in opening order
  };

  std::vector<Target> channel_targets(std::int64_t channel_id, std::optional<std::int64_t> exclude_user) const;
  // Queues the message on each target in turn; the ones that refuse it are
  // unregistered after the pass. Returns how many took it.
  std::size_t deliver(const std::vector<Target>& targets, const Json& message, const char* failure_line);
  std::vector<OnlineUser> online_locked(std::optional<std::int64_t> channel_id) const;

  mutable std::mutex mutex_;
  ConnectionId next_id_ = 1;
  std::map<ConnectionId, Connection> connections_;  // ids grow: registration order
  std::vector<std::int64_t> online_order_;
  std::unordered_map<std::int64_t, Presence> online_;
  std::unordered_map<std::int64_t, std::set<std::int64_t>> live_;
};

}  // namespace novatrio::chat
