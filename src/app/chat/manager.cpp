#include "app/chat/manager.h"

#include <algorithm>
#include <iostream>

#include "app/models_chat.h"

namespace novatrio::chat {

namespace {

const char* kBroadcastFailure = "Errore invio messaggio a utente ";
const char* kPrivateFailure = "Errore invio privato a utente ";
// What the web layer tells of a refused send: the connection is closed, or
// its outgoing queue overflowed and it was closed for that.
const char* kSendRefused = "connessione chiusa o coda di invio piena";

}  // namespace

ConnectionId ChatConnectionManager::connect(std::int64_t user_id, Json name,
                                            std::shared_ptr<platform::web::WebSocket> socket,
                                            const std::vector<std::int64_t>& channels) {
  ConnectionId id;
  bool first;
  Json joined;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    connections_[id] = Connection{user_id, std::move(socket)};
    auto [it, fresh] = online_.try_emplace(user_id);
    first = fresh;
    if (fresh) online_order_.push_back(user_id);
    it->second.name = name;
    it->second.connections.push_back(id);
    live_[user_id] = std::set<std::int64_t>(channels.begin(), channels.end());
    if (first) {
      Json users = Json::array();
      for (const auto& u : online_locked(std::nullopt)) users.push_back(Json{{"user_id", u.user_id}, {"user_name", u.user_name}});
      joined = Json{{"type", "user_joined"},
                    {"user_id", user_id},
                    {"user_name", name},
                    {"timestamp", chat_time(chat_now())},
                    {"online_users", std::move(users)}};
    }
  }
  if (first) broadcast_to_user_channels(user_id, joined, user_id);
  return id;
}

std::optional<ChatConnectionManager::Departure> ChatConnectionManager::disconnect(ConnectionId id) {
  std::lock_guard lock(mutex_);
  auto c = connections_.find(id);
  if (c == connections_.end()) return std::nullopt;
  const std::int64_t user_id = c->second.user_id;
  connections_.erase(c);
  auto p = online_.find(user_id);
  if (p == online_.end()) return std::nullopt;
  auto& conns = p->second.connections;
  conns.erase(std::remove(conns.begin(), conns.end(), id), conns.end());
  if (!conns.empty()) return std::nullopt;
  Departure d;
  d.user_id = user_id;
  d.name = p->second.name.is_null() ? Json(kSconosciuto) : p->second.name;
  online_.erase(p);
  online_order_.erase(std::remove(online_order_.begin(), online_order_.end(), user_id), online_order_.end());
  if (auto l = live_.find(user_id); l != live_.end()) {
    d.channels = std::move(l->second);
    live_.erase(l);
  }
  return d;
}

void ChatConnectionManager::connection_closed(ConnectionId id) {
  auto gone = disconnect(id);
  if (!gone) return;
  Json left{{"type", "user_left"}, {"user_id", gone->user_id}, {"user_name", gone->name}, {"timestamp", chat_time(chat_now())}};
  for (auto channel : gone->channels) broadcast_to_channel(channel, left);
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

std::size_t ChatConnectionManager::deliver(const std::vector<Target>& targets, const Json& message,
                                          const char* failure_line) {
  if (targets.empty()) return 0;
  // Text read back from older rows may hold bytes that are no UTF-8: replaced, never a failure.
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::vector<const Target*> failed;
  for (const auto& t : targets)
    if (!t.socket->send_text(text)) failed.push_back(&t);
  for (const Target* t : failed) {
    std::cout << failure_line << t->user_id << ": " << kSendRefused << std::endl;
    disconnect(t->id);
    t->socket->close(1011, "");
  }
  return targets.size() - failed.size();
}

void ChatConnectionManager::broadcast_to_channel(std::int64_t channel_id, const Json& message,
                                                 std::optional<std::int64_t> exclude_user) {
  deliver(channel_targets(channel_id, exclude_user), message, kBroadcastFailure);
}

void ChatConnectionManager::broadcast_to_user_channels(std::int64_t user_id, const Json& message,
                                                       std::optional<std::int64_t> exclude_user) {
  std::vector<std::int64_t> channels;
  {
    std::lock_guard lock(mutex_);
    auto l = live_.find(user_id);
    if (l == live_.end()) return;
    channels.assign(l->second.begin(), l->second.end());
  }
  for (auto channel : channels) broadcast_to_channel(channel, message, exclude_user);
}

bool ChatConnectionManager::send_to_user(std::int64_t user_id, const Json& message) {
  std::vector<Target> targets;
  {
    std::lock_guard lock(mutex_);
    auto p = online_.find(user_id);
    if (p == online_.end()) return false;
    for (auto id : p->second.connections) targets.push_back({id, user_id, connections_.at(id).socket});
  }
  return deliver(targets, message, kPrivateFailure) > 0;
}

bool ChatConnectionManager::send_to_connection(ConnectionId id, const Json& message) {
  std::vector<Target> targets;
  {
    std::lock_guard lock(mutex_);
    auto c = connections_.find(id);
    if (c == connections_.end()) return false;
    targets.push_back({id, c->second.user_id, c->second.socket});
  }
  return deliver(targets, message, kPrivateFailure) == 1;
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

std::size_t ChatConnectionManager::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace novatrio::chat
