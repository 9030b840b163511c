#pragma once
// The registry of live chat connections: who is connected (every open
// connection of a user, several tabs included, up to a limit), the names
// read at connection time, and the live channel set of each user, which
// decides where broadcasts go.
//
// Thread-safe: every operation holds one lock for its own reads and
// changes, never across a send. Sending only queues the frame on the
// connection's own outgoing queue, so a slow or stalled recipient delays
// nobody; a frame is serialised once and its bytes shared by every queue.
// A connection whose queue overflows is closed by the web layer, and the
// failed send unregisters it here.
//
// Presence goes from user to user: a user's arrival (first connection) and
// departure (last connection ended, for whatever reason) reach each other
// user who shares a channel with them once, however many channels they share.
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

// Open chat connections a user may have at once (tabs, devices).
inline constexpr std::size_t kMaxConnectionsPerUser = 20;

struct OnlineUser {
  std::int64_t user_id = 0;
  Json user_name;  // the name read at connection time (null when the user has none)
};

class ChatConnectionManager {
 public:
  explicit ChatConnectionManager(std::size_t max_connections_per_user = kMaxConnectionsPerUser)
      : max_per_user_(max_connections_per_user) {}

  // Registers an open connection of the user; the user's live channel set
  // becomes `channels` (the user's memberships, read now). When this is the
  // user's first open connection, "user_joined" goes to the users who share
  // a channel with them. Nothing when the user has the most connections
  // allowed open already.
  std::optional<ConnectionId> connect(std::int64_t user_id, Json name, std::shared_ptr<platform::web::WebSocket> socket,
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
  // The connection ended, whatever the reason (the client closed it, a bad
  // frame, a failure): disconnect, and when the user has no other connection
  // left, "user_left" to the users who shared a channel with them.
  void connection_closed(ConnectionId id);
  // Closes every open connection of the user at once, with the code and
  // reason given, unregistered as by connection_closed.
  void close_user(std::int64_t user_id, std::uint16_t code, const std::string& reason);

  // To every connection whose user's live set holds the channel, except the
  // excluded user's connections.
  void broadcast_to_channel(std::int64_t channel_id, const Json& message,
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
  // A deleted channel leaves every live set.
  void drop_channel(std::int64_t channel_id);
  // Every channel some live set holds, each once.
  std::vector<std::int64_t> live_channels() const;

  std::size_t connection_count() const;
  std::size_t connection_count(std::int64_t user_id) const;

 private:
  using Frame = std::shared_ptr<const std::string>;
  using Socket = std::shared_ptr<platform::web::WebSocket>;
  struct Connection {
    std::int64_t user_id = 0;
    Socket socket;
  };
  struct Target {
    ConnectionId id;
    std::int64_t user_id;
    Socket socket;
  };
  struct Presence {
    Json name;
    std::vector<ConnectionId> connections;  // in opening order
  };
  struct Removed {
    Socket socket;
    std::optional<Departure> departure;  // when it was the user's last connection
  };

  static Frame frame_of(const Json& message);
  std::vector<Target> channel_targets(std::int64_t channel_id, std::optional<std::int64_t> exclude_user) const;
  // Every connection of the users other than `user_id` whose live set meets `channels`.
  std::vector<Target> presence_targets_locked(std::int64_t user_id, const std::set<std::int64_t>& channels) const;
  std::optional<Removed> remove_locked(ConnectionId id);
  // Queues the frame on each target in turn; the ones that refused it are
  // added to `refused`. Returns how many took it.
  std::size_t send_all(const std::vector<Target>& targets, const Frame& text, const char* failure_line,
                       std::vector<ConnectionId>& refused);
  // send_all, then the refused connections are unregistered and their
  // users' departures announced.
  std::size_t deliver(const std::vector<Target>& targets, const Frame& text, const char* failure_line);
  // Unregisters and closes the connections; the departures they make.
  std::vector<Departure> drop(const std::vector<ConnectionId>& ids);
  // "user_left" for each departure; the sends refused meanwhile end their
  // connections too, and so on, in a loop rather than by recursion.
  void announce_departures(std::vector<Departure> gone);
  std::vector<OnlineUser> online_locked(std::optional<std::int64_t> channel_id) const;

  const std::size_t max_per_user_;
  mutable std::mutex mutex_;
  ConnectionId next_id_ = 1;
  std::map<ConnectionId, Connection> connections_;  // ids grow: registration order
  std::vector<std::int64_t> online_order_;
  std::unordered_map<std::int64_t, Presence> online_;
  std::unordered_map<std::int64_t, std::set<std::int64_t>> live_;
};

}  // namespace novatrio::chat
