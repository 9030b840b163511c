#include "app/chat/client_messages.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "app/core/app.h"
#include "app/chat/text.h"
#include "app/chat/models_chat.h"
#include "platform/util/text.h"
#include "platform/web/json_reader.h"

namespace novatrio::chat {

namespace sql = platform::sql;

namespace {

constexpr int kMaxDepth = 32;

// ---- reading the frame's values ----

std::optional<std::int64_t> int_field(const Json& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end() || it->is_null()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    throw BadFrame(std::string("valore fuori intervallo per ") + key);
  if (!it->is_number_integer()) throw BadFrame(std::string("valore non intero per ") + key);
  return it->get<std::int64_t>();
}

// Absent, null and zero ids all mean "none".
std::optional<std::int64_t> id_field(const Json& f, const char* key) {
  auto v = int_field(f, key);
  if (v && *v == 0) return std::nullopt;
  return v;
}

std::string text_field(const Json& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end() || it->is_null()) return {};
  if (!it->is_string()) throw BadFrame(std::string("valore non testuale per ") + key);
  return it->get<std::string>();
}

bool bool_field(const Json& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw BadFrame(std::string("valore non booleano per ") + key);
  return it->get<bool>();
}

Json id_or_null(std::optional<std::int64_t> v) { return v ? Json(*v) : Json(nullptr); }

void answer_error(const Sender& s, const char* text) {
  s.manager.send_to_connection(s.connection, Json{{"type", "error"}, {"message", text}});
}

// ---- a new message ----

// Records the mentions of the stored message among the channel's members;
// returns the ids mentioned, in order.
std::vector<std::int64_t> record_mentions(sql::Session& db, const Sender& s, const ChatMessage& m) {
  std::vector<std::int64_t> mentioned;
  auto candidates = extract_mentions(m.message);
  if (candidates.empty()) return mentioned;
  std::map<std::string, std::int64_t> by_name;  // the member read last wins
  for (const auto& r : db.query("SELECT u.id, u.nome FROM chat_channel_members m JOIN utenti u ON u.id = m.utente_id"
                                " WHERE m.channel_id = ? AND u.nome IS NOT NULL ORDER BY m.id",
                                *m.channel_id))
    by_name[mention_key(r.get<std::string>(1))] = r.get<std::int64_t>(0);
  for (const auto& name : candidates) {
    auto it = by_name.find(mention_key(name));
    if (it == by_name.end() || it->second == s.user_id) continue;
    if (std::find(mentioned.begin(), mentioned.end(), it->second) == mentioned.end()) mentioned.push_back(it->second);
  }
  if (mentioned.empty()) return mentioned;
  db.begin_write();
  for (auto user_id : mentioned) {
    ChatMention x;
    x.message_id = m.id;
    x.mentioned_user_id = user_id;
    x.mentioned_by_user_id = s.user_id;
    x.created_at = chat_now();
    x.is_read = false;
    chat_mentions_table().insert(db, x);
  }
  db.commit();
  return mentioned;
}

void new_message(const Sender& s, const Json& f) {
  auto channel_id = id_field(f, "channel_id");
  std::string text = trim_message(text_field(f, "message"));
  auto reply_to = int_field(f, "reply_to_message_id");
  if (!channel_id || text.empty()) return;
  if (message_too_long(text)) return answer_error(s, kMessageTooLong);
  auto db = s.app.db->session();
  if (!is_channel_member(db, *channel_id, s.user_id)) return answer_error(s, "Non sei membro di questo canale");
  std::optional<ChatMessage> answered;
  if (reply_to) answered = chat_messages_table().get(db, *reply_to);
  if (answered && answered->channel_id != channel_id) answered.reset();  // replies stay within their channel

  ChatMessage m;
  m.channel_id = channel_id;
  m.utente_id = s.user_id;
  m.message = std::move(text);
  m.is_deleted = false;
  if (answered) m.reply_to_message_id = answered->id;
  db.begin_write();
  // Taken under the write lock: times follow the order of the ids.
  m.timestamp = chat_now();
  chat_messages_table().insert(db, m);
  db.commit();
  auto mentioned = record_mentions(db, s, m);

  Json notice{{"type", "message"},
              {"message_id", m.id},
              {"channel_id", *channel_id},
              {"from_user_id", s.user_id},
              {"from_user_name", s.name},
              {"message", m.message},
              {"timestamp", chat_time(m.timestamp)},
              {"mentions", mentioned},
              {"reply_to", answered ? reply_excerpt(db, *answered) : Json(nullptr)}};
  s.manager.broadcast_to_channel(*channel_id, notice);
  Json mention{{"type", "mentioned"},
               {"message_id", m.id},
               {"channel_id", *channel_id},
               {"from_user_name", s.name},
               {"message", m.message}};
  for (auto user_id : mentioned) s.manager.send_to_user(user_id, mention);
}

// ---- edits and deletions of one's own messages ----

void edit_message(const Sender& s, const Json& f) {
  auto message_id = id_field(f, "message_id");
  std::string text = trim_message(text_field(f, "message"));
  if (!message_id || text.empty()) return answer_error(s, "ID messaggio o testo mancante");
  if (message_too_long(text)) return answer_error(s, kMessageTooLong);
  auto db = s.app.db->session();
  db.begin_write();
  auto m = chat_messages_table().get(db, *message_id);
  if (!m) return answer_error(s, "Messaggio non trovato");
  if (m->utente_id != s.user_id) return answer_error(s, "Puoi modificare solo i tuoi messaggi");
  m->message = std::move(text);
  m->edited_at = chat_now();
  chat_messages_table().update(db, *m);
  db.commit();
  // The excerpt goes along, so that pages update the replies quoting it.
  if (m->channel_id)
    s.manager.broadcast_to_channel(*m->channel_id, Json{{"type", "message_edited"},
                                                        {"message_id", m->id},
                                                        {"channel_id", *m->channel_id},
                                                        {"message", m->message},
                                                        {"edited_at", chat_time(m->edited_at)},
                                                        {"reply_excerpt", reply_excerpt(db, *m)}});
}

void delete_message(const Sender& s, const Json& f) {
  auto message_id = id_field(f, "message_id");
  if (!message_id) return answer_error(s, "ID messaggio mancante");
  auto db = s.app.db->session();
  db.begin_write();
  auto m = chat_messages_table().get(db, *message_id);
  if (!m) return answer_error(s, "Messaggio non trovato");
  if (m->utente_id != s.user_id) return answer_error(s, "Puoi eliminare solo i tuoi messaggi");
  m->is_deleted = true;
  m->deleted_at = chat_now();
  chat_messages_table().update(db, *m);
  db.commit();
  if (m->channel_id)
    s.manager.broadcast_to_channel(*m->channel_id, Json{{"type", "message_deleted"},
                                                        {"message_id", m->id},
                                                        {"channel_id", *m->channel_id},
                                                        {"reply_excerpt", reply_excerpt(db, *m)}});
}

// ---- typing and lists ----

void typing(const Sender& s, const Json& f) {
  auto channel_id = id_field(f, "channel_id");
  bool is_typing = bool_field(f, "is_typing");
  // Only into a channel the sender follows: nobody shows up typing in a
  // channel they are no member of.
  if (!channel_id || !s.manager.in_live_set(s.user_id, *channel_id)) return;
  s.manager.broadcast_to_channel(*channel_id,
                                 Json{{"type", "typing"},
                                      {"channel_id", *channel_id},
                                      {"user_id", s.user_id},
                                      {"user_name", s.name},
                                      {"is_typing", is_typing}},
                                 s.user_id);
}

void get_channels(const Sender& s) {
  auto db = s.app.db->session();
  Json channels = Json::array();
  for (const auto& c : member_channels(db, s.user_id)) channels.push_back(channel_json(db, c));
  s.manager.send_to_connection(s.connection, Json{{"type", "channels"}, {"channels", std::move(channels)}});
}

void get_online_users(const Sender& s, const Json& f) {
  auto asked = int_field(f, "channel_id");
  auto channel = asked && *asked != 0 ? asked : std::nullopt;
  // Who is in a channel is for its members to know (a direct conversation names both).
  if (channel && !s.manager.in_live_set(s.user_id, *channel)) return answer_error(s, "Non sei membro di questo canale");
  s.manager.send_to_connection(
      s.connection, Json{{"type", "online_users"}, {"channel_id", id_or_null(asked)}, {"users", s.manager.online_users_json(channel)}});
}

}  // namespace

void handle_client_frame(const Sender& s, const std::string& text) {
  Json f;
  try {
    f = platform::read_json(text, kMaxDepth);
  } catch (const platform::JsonTooDeep&) {
    throw BadFrame("JSON troppo annidato");
  } catch (const Json::exception& e) {
    throw BadFrame(std::string("JSON non valido: ") + e.what());
  }
  if (!f.is_object()) throw BadFrame("il messaggio non è un oggetto JSON");
  auto t = f.find("type");
  std::string type = "message";
  if (t != f.end() && !t->is_null()) {
    if (!t->is_string()) return;  // an unknown kind: ignored
    type = t->get<std::string>();
  }
  if (type == "message") new_message(s, f);
  else if (type == "typing") typing(s, f);
  else if (type == "edit_message") edit_message(s, f);
  else if (type == "delete_message") delete_message(s, f);
  else if (type == "get_channels") get_channels(s);
  else if (type == "get_online_users") get_online_users(s, f);
}

}  // namespace novatrio::chat
