#include "app/chat/manager.h"

#include <algorithm>

#include "app/chat/models_chat.h"
#include "platform/util/log.h"

namespace novatrio::chat {

namespace {

const char* kBroadcastFailure = "Errore invio messaggio a utente ";
const char* kPrivateFailure = "Errore invio privato a utente ";
// What the web layer tells of a refused send: the connection is closed, or
// its outgoing queue overflowed and it was closed for that.
const char* kSendRefused = "connessione chiusa o coda di invio piena";

bool meet(const std::set<std::int64_t>& a, const std::set<std::int64_t>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) ++i;
    else ++j;
  }
  return false;
}

}  // namespace

ChatConnectionManager::Frame ChatConnectionManager::frame_of(const Json& message) {
  // Text read back from older rows may hold bytes that are no UTF-8: replaced, never a failure.
  return std::make_shared<const std::string>(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<ConnectionId> ChatConnectionManager::connect(std::int64_t user_id, Json name, Socket socket,
                                                           const std::vector<std::int64_t>& channels) {
  ConnectionId id;
  std::vector<Target> told;
  {
    std::lock_guard lock(mutex_);
    auto known = online_.find(user_id);
    if (known != online_.end() && known->second.connections.size() >= max_per_user_) return std::nullopt;
    id = next_id_++;
    connections_[id] = Connection{user_id, std::move(socket)};
    auto [it, fresh] = online_.try_emplace(user_id);
    if (fresh) online_order_.push_back(user_id);
    it->second.name = name;
    it->second.connections.push_back(id);
    auto& live = live_[user_id] = std::set<std::int64_t>(channels.begin(), channels.end());
    if (!fresh) return id;
    told = presence_targets_locked(user_id, live);
  }
  deliver(told,
          frame_of(Json{{"type", "user_joined"},
                        {"user_id", user_id},
                        {"user_name", std::move(name)},
                        {"timestamp", chat_time(chat_now())}}),
          kBroadcastFailure);
  return id;
}

std::optional<ChatConnectionManager::Removed> ChatConnectionManager::remove_locked(ConnectionId id) {
  auto c = connections_.find(id);
  if (c == connections_.end()) return std::nullopt;
  Removed out{std::move(c->second.socket), std::nullopt};
  const std::int64_t user_id = c->second.user_id;
  connections_.erase(c);
  auto p = online_.find(user_id);
  if (p == online_.end()) return out;
  auto& conns = p->second.connections;
  conns.erase(std::remove(conns.begin(), conns.end(), id), conns.end());
  if (!conns.empty()) return out;
  Departure d;
  d.user_id = user_id;
  d.name = p->second.name.is_null() ? Json(kSconosciuto) : p->second.name;
  online_.erase(p);
  online_order_.erase(std::remove(online_order_.begin(), online_order_.end(), user_id), online_order_.end());
  if (auto l = live_.find(user_id); l != live_.end()) {
    d.channels = std::move(l->second);
    live_.erase(l);
  }
  out.departure = std::move(d);
  return out;
}

std::optional<ChatConnectionManager::Departure> ChatConnectionManager::disconnect(ConnectionId id) {
  std::lock_guard lock(mutex_);
  auto r = remove_locked(id);
  if (!r) return std::nullopt;
  return std::move(r->departure);
}

void ChatConnectionManager::connection_closed(ConnectionId id) {
  if (auto gone = disconnect(id)) announce_departures({std::move(*gone)});
}

void ChatConnectionManager::close_user(std::int64_t user_id, std::uint16_t code, const std::string& reason) {
  std::vector<Removed> removed;
  {
    std::lock_guard lock(mutex_);
    auto p = online_.find(user_id);
    if (p == online_.end()) return;
    const std::vector<ConnectionId> ids = p->second.connections;
    for (auto id : ids)
      if (auto r = remove_locked(id)) removed.push_back(std::move(*r));
  }
  std::vector<Departure> gone;
  for (auto& r : removed) {
    r.socket->close(code, reason);
    if (r.departure) gone.push_back(std::move(*r.departure));
  }
  announce_departures(std::move(gone));
}

std::vector<ChatConnectionManager::Departure> ChatConnectionManager::drop(const std::vector<ConnectionId>& ids) {
  std::vector<Removed> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto id : ids)
      if (auto r = remove_locked(id)) removed.push_back(std::move(*r));
  }
  std::vector<Departure> gone;
  for (auto& r : removed) {
    r.socket->close(1011, "");
    if (r.departure) gone.push_back(std::move(*r.departure));
  }
  return gone;
}

void ChatConnectionManager::announce_departures(std::vector<Departure> gone) {
  while (!gone.empty()) {
    std::vector<ConnectionId> refused;
    for (const auto& d : gone) {
      std::vector<Target> told;
      {
        std::lock_guard lock(mutex_);
        told = presence_targets_locked(d.user_id, d.channels);
      }
      send_all(told,
               frame_of(Json{{"type", "user_left"},
                             {"user_id", d.user_id},
                             {"user_name", d.name},
                             {"timestamp", chat_time(chat_now())}}),
               kBroadcastFailure, refused);
    }
    gone = drop(refused);
  }
}

std::vector<ChatConnectionManager::Target> ChatConnectionManager::presence_targets_locked(
    std::int64_t user_id, const std::set<std::int64_t>& channels) const {
  std::vector<Target> out;
  if (channels.empty()) return out;
  for (const auto& [id, c] : connections_) {
    if (c.user_id == user_id) continue;
    auto l = live_.find(c.user_id);
    if (l != live_.end() && meet(l->second, channels)) out.push_back({id, c.user_id, c.socket});
  }
  return out;
}

std::vector<ChatConnectionManager::Target> ChatConnectionManager::channel_targets(
    std::int64_t channel_id, std::optional<std::int64_t> exclude_user) const {
  std::lock_guard lock(mutex_);
  std::vector<Target> out;
  for (const auto& [id, c] : connections_) {
    if (exclude_user && c.user_id == *exclude_user) continue;
    auto l = live_.find(c.user_id);
    if (l != live_.end() && l->second.count(channel_id)) out.push_back({id, c.user_id, c.socket});
  }
  return out;
}

std::size_t ChatConnectionManager::send_all(const std::vector<Target>& targets, const Frame& text,
                                            const char* failure_line, std::vector<ConnectionId>& refused) {
  std::size_t taken = 0;
  for (const auto& t : targets) {
    if (t.socket->send_shared(text)) {
      ++taken;
      continue;
    }
    platform::util::log_line(platform::util::LogLevel::warning,
                             failure_line + std::to_string(t.user_id) + ": " + kSendRefused);
    refused.push_back(t.id);
  }
  return taken;
}

std::size_t ChatConnectionManager::deliver(const std::vector<Target>& targets, const Frame& text,
                                           const char* failure_line) {
  if (targets.empty()) return 0;
  std::vector<ConnectionId> refused;
  std::size_t taken = send_all(targets, text, failure_line, refused);
  if (!refused.empty()) announce_departures(drop(refused));
  return taken;
}

void ChatConnectionManager::broadcast_to_channel(std::int64_t channel_id, const Json& message,
                                                 std::optional<std::int64_t> exclude_user) {
  auto targets = channel_targets(channel_id, exclude_user);
  if (!targets.empty()) deliver(targets, frame_of(message), kBroadcastFailure);
}

bool ChatConnectionManager::send_to_user(std::int64_t user_id, const Json& message) {
  std::vector<Target> targets;
  {
    std::lock_guard lock(mutex_);
    auto p = online_.find(user_id);
    if (p == online_.end()) return false;
    for (auto id : p->second.connections) targets.push_back({id, user_id, connections_.at(id).socket});
  }
  return deliver(targets, frame_of(message), kPrivateFailure) > 0;
}

bool ChatConnectionManager::send_to_connection(ConnectionId id, const Json& message) {
  std::vector<Target> targets;
  {
    std::lock_guard lock(mutex_);
    auto c = connections_.find(id);
    if (c == connections_.end()) return false;
    targets.push_back({id, c->second.user_id, c->second.socket});
  }
  return deliver(targets, frame_of(message), kPrivateFailure) == 1;
}

std::vector<OnlineUser> ChatConnectionManager::online_locked(std::optional<std::int64_t> channel_id) const {
  std::vector<OnlineUser> out;
  for (auto user_id : online_order_) {
    if (channel_id) {
      auto l = live_.find(user_id);
      if (l == live_.end() || !l->second.count(*channel_id)) continue;
    }
    out.push_back({user_id, online_.at(user_id).name});
  }
  return out;
}

std::vector<OnlineUser> ChatConnectionManager::get_online_users(std::optional<std::int64_t> channel_id) const {
  std::lock_guard lock(mutex_);
  return online_locked(channel_id);
}

Json ChatConnectionManager::online_users_json(std::optional<std::int64_t> channel_id) const {
  Json out = Json::array();
  for (const auto& u : get_online_users(channel_id)) out.push_back(Json{{"user_id", u.user_id}, {"user_name", u.user_name}});
  return out;
}

bool ChatConnectionManager::is_online(std::int64_t user_id) const {
  std::lock_guard lock(mutex_);
  return online_.count(user_id) > 0;
}

void ChatConnectionManager::add_user_to_channel(std::int64_t user_id, std::int64_t channel_id) {
  std::lock_guard lock(mutex_);
  live_[user_id].insert(channel_id);
}

void ChatConnectionManager::remove_user_from_channel(std::int64_t user_id, std::int64_t channel_id) {
  std::lock_guard lock(mutex_);
  if (auto l = live_.find(user_id); l != live_.end()) l->second.erase(channel_id);
}

bool ChatConnectionManager::in_live_set(std::int64_t user_id, std::int64_t channel_id) const {
  std::lock_guard lock(mutex_);
  auto l = live_.find(user_id);
  return l != live_.end() && l->second.count(channel_id) > 0;
}

void ChatConnectionManager::drop_channel(std::int64_t channel_id) {
  std::lock_guard lock(mutex_);
  for (auto& [user_id, channels] : live_) channels.erase(channel_id);
}

std::vector<std::int64_t> ChatConnectionManager::live_channels() const {
  std::lock_guard lock(mutex_);
  std::set<std::int64_t> all;
  for (const auto& [user_id, channels] : live_) all.insert(channels.begin(), channels.end());
  return {all.begin(), all.end()};
}

std::size_t ChatConnectionManager::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::size_t ChatConnectionManager::connection_count(std::int64_t user_id) const {
  std::lock_guard lock(mutex_);
  auto p = online_.find(user_id);
  return p == online_.end() ? 0 : p->second.connections.size();
}

}  // namespace novatrio::chat
