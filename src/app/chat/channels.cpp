// The chat page and the channel routes every member uses: the listing with
// unread counts, new channels and direct conversations, joining, leaving,
// and what a member may read about a channel.
#include <algorithm>
#include <set>

#include "app/chat/api.h"
#include "app/chat/chat.h"
#include "app/core/app.h"
#include "platform/util/log.h"
#include "platform/sql/dialect.h"
#include "app/registry/models_registry.h"
#include "platform/util/text.h"

namespace novatrio::chat {

namespace web = platform::web;
namespace sql = platform::sql;

namespace {

// Unread for a member: later than the read mark (or the joining), by
// someone else; deleted messages count too.
const char* kUnreadSql =
    "SELECT COUNT(*) FROM chat_messages WHERE channel_id = ? AND utente_id != ? AND timestamp > ?";

Json listing_entry(sql::Session& db, const ChatChannel& ch, const std::optional<ChatChannelMember>& m,
                   std::int64_t user_id) {
  Json e = channel_json(db, ch);
  if (m) {
    e["unread_count"] = db.scalar<std::int64_t>(kUnreadSql, ch.id, user_id, m->last_read_at.value_or(m->joined_at));
    e["last_read_at"] = chat_time(m->last_read_at);
  } else {
    e["unread_count"] = db.scalar<std::int64_t>("SELECT COUNT(*) FROM chat_messages WHERE channel_id = ?", ch.id);
    e["last_read_at"] = nullptr;
    e["is_admin_view"] = true;
  }
  return e;
}

web::Response list_channels(Ctx& c) {
  Json out = Json::array();
  try {
    std::vector<std::pair<ChatChannel, std::optional<ChatChannelMember>>> rows;
    if (c.admin()) {
      for (auto& ch : chat_channels_table().select(c.db, "ORDER BY id"))
        rows.emplace_back(ch, membership_of(c.db, ch.id, c.me().id));
    } else {
      for (auto& m : chat_channel_members_table().select(c.db, "WHERE utente_id = ? ORDER BY id", c.me().id))
        if (auto ch = chat_channels_table().get(c.db, m.channel_id)) rows.emplace_back(*ch, m);
    }
    for (const auto& [ch, m] : rows) {
      try {
        out.push_back(listing_entry(c.db, ch, m, c.me().id));
      } catch (const std::exception& e) {
        platform::util::log_line(platform::util::LogLevel::error,
                                 "[CHAT] Errore canale " + std::to_string(ch.id) + ": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    refuse(500, std::string("Errore caricamento canali: ") + e.what());
  }
  return web::Response::json(Json{{"channels", out}});
}

// The ids of a creation body: none, or a JSON array of integers.
std::vector<std::int64_t> body_user_ids(const web::Request& req) {
  std::vector<std::int64_t> ids;
  if (platform::util::trim(req.body).empty()) return ids;
  const Json& body = req.json();
  auto refused = [] {
    throw web::HttpError(422, Json::array({Json{{"loc", Json::array({"body"})},
                                                {"msg", "Input should be a valid list of integers"},
                                                {"type", "list_type"}}}));
  };
  if (!body.is_array()) refused();
  for (const auto& v : body) {
    if (!v.is_number_integer()) refused();
    ids.push_back(v.get<std::int64_t>());
  }
  return ids;
}

web::Response create_channel(Ctx& c) {
  std::string type = c.req.text("type").value_or(chat_type::group);
  if (type != chat_type::group && type != chat_type::pratica) refuse(400, "Tipo canale non valido");
  auto pratica_id = c.req.integer("pratica_id");
  if (type == chat_type::pratica && !pratica_id) refuse(400, "pratica_id richiesto per canali pratica");
  // The database refuses a reference to a missing practice: said plainly.
  if (pratica_id && !pratiche_table().get(c.db, *pratica_id)) refuse(404, "Pratica non trovata");
  std::string name = *c.req.text("name");
  if (utf8_length(name) > 200) refuse(400, "Nome troppo lungo (massimo 200 caratteri)");
  auto ids = body_user_ids(c.req);

  ChatChannel ch;
  ch.type = type;
  ch.name = name;
  ch.description = c.req.text("description");
  ch.pratica_id = pratica_id;
  ch.is_default = false;
  ch.created_at = chat_now();
  ch.created_by_id = c.me().id;
  c.db.begin_write();
  chat_channels_table().insert(c.db, ch);
  add_channel_member(c.db, ch.id, c.me().id, chat_role::admin);
  std::vector<std::int64_t> members{c.me().id};
  for (auto id : ids) {
    if (std::find(members.begin(), members.end(), id) != members.end()) continue;
    // An id that names no user is skipped: the others still join.
    auto u = utenti_table().get(c.db, id);
    if (!u) continue;
    add_channel_member(c.db, ch.id, id, u->is_admin ? chat_role::admin : chat_role::member);
    members.push_back(id);
  }
  c.db.commit();
  auto& manager = chat_manager(c.app);
  for (auto id : members) manager.add_user_to_channel(id, ch.id);
  Json shape = channel_json(c.db, ch);
  manager.broadcast_to_channel(ch.id, Json{{"type", "channel_created"}, {"channel", shape}, {"timestamp", chat_time(chat_now())}});
  return web::Response::json(Json{{"channel", shape}});
}

// The other participant of a new direct conversation: Python-like truth
// and integer conversion of the body's value.
std::int64_t other_user_of(const Json& body) {
  auto it = body.find("other_user_id");
  const Json v = it == body.end() ? Json(nullptr) : *it;
  bool empty = v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
               (v.is_string() && v.get<std::string>().empty()) || (v.is_structured() && v.empty());
  if (empty) refuse(400, "other_user_id richiesto nel body");
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_boolean()) return 1;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d > -9e15 && d < 9e15) return static_cast<std::int64_t>(d);
  }
  if (v.is_string())
    if (auto n = web::parse_int(v.get<std::string>())) return *n;
  refuse(400, "other_user_id deve essere un numero");
}

// The first direct conversation of exactly these two users.
std::optional<ChatChannel> find_dm(sql::Session& db, std::int64_t me, std::int64_t other) {
  for (const auto& ch : member_channels(db, me)) {
    if (ch.type != chat_type::dm) continue;
    auto users = db.query("SELECT utente_id FROM chat_channel_members WHERE channel_id = ?", ch.id);
    if (users.size() != 2) continue;
    std::set<std::int64_t> who{users[0].get<std::int64_t>(0), users[1].get<std::int64_t>(0)};
    if (who == std::set<std::int64_t>{me, other}) return ch;
  }
  return std::nullopt;
}

web::Response create_dm(Ctx& c) {
  const Json& body = c.req.json();
  if (!body.is_object())
    throw web::HttpError(422, Json::array({Json{{"loc", Json::array({"body"})},
                                                {"msg", "Input should be a valid dictionary"},
                                                {"type", "dict_type"}}}));
  std::int64_t other_id = other_user_of(body);
  if (other_id == c.me().id) refuse(400, "Non puoi creare un DM con te stesso");
  auto other = utenti_table().get(c.db, other_id);
  if (!other) refuse(404, "Utente non trovato");
  try {
    if (auto found = find_dm(c.db, c.me().id, other_id))
      return web::Response::json(Json{{"channel", channel_json(c.db, *found)}, {"existed", true}});
    ChatChannel ch;
    ch.type = chat_type::dm;
    ch.name = "DM: " + my_name_text(c) + " & " + other->nome.value_or("");
    ch.is_default = false;
    ch.created_at = chat_now();
    ch.created_by_id = c.me().id;
    c.db.begin_write();
    chat_channels_table().insert(c.db, ch);
    add_channel_member(c.db, ch.id, c.me().id, chat_role::member);
    add_channel_member(c.db, ch.id, other_id, chat_role::member);
    c.db.commit();
    auto& manager = chat_manager(c.app);
    manager.add_user_to_channel(c.me().id, ch.id);
    manager.add_user_to_channel(other_id, ch.id);
    Json shape = channel_json(c.db, ch);
    manager.send_to_user(other_id, Json{{"type", "channel_created"}, {"channel", shape}, {"timestamp", chat_time(chat_now())}});
    return web::Response::json(Json{{"channel", shape}, {"existed", false}});
  } catch (const web::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    refuse(500, std::string("Errore creazione DM: ") + e.what());
  }
}

web::Response join(Ctx& c) {
  auto ch = channel_or_404(c.db, c.req.path_int("channel_id"));
  if (membership_of(c.db, ch.id, c.me().id)) return web::Response::json(Json{{"message", "Già membro del canale"}});
  // A direct conversation stays between its two people.
  if (ch.type == chat_type::dm) refuse(403, "Non puoi unirti a una conversazione diretta.");
  c.db.begin_write();
  add_channel_member(c.db, ch.id, c.me().id, chat_role::member);
  c.db.commit();
  auto& manager = chat_manager(c.app);
  manager.add_user_to_channel(c.me().id, ch.id);
  manager.broadcast_to_channel(ch.id,
                               Json{{"type", "user_joined_channel"},
                                    {"channel_id", ch.id},
                                    {"user_id", c.me().id},
                                    {"user_name", my_name(c)},
                                    {"timestamp", chat_time(chat_now())}},
                               c.me().id);
  return web::Response::json(Json{{"message", "Unito al canale"}, {"channel", channel_json(c.db, ch)}});
}

web::Response leave(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  auto m = member_or_refuse(c.db, channel_id, c.me().id, 404);
  c.db.begin_write();
  chat_channel_members_table().remove(c.db, m.id);
  c.db.commit();
  auto& manager = chat_manager(c.app);
  manager.remove_user_from_channel(c.me().id, channel_id);
  manager.broadcast_to_channel(channel_id, Json{{"type", "user_left_channel"},
                                                {"channel_id", channel_id},
                                                {"user_id", c.me().id},
                                                {"user_name", my_name(c)},
                                                {"timestamp", chat_time(chat_now())}});
  return web::Response::json(Json{{"message", "Abbandonato canale"}});
}

Json nullable(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

web::Response members(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  member_or_refuse(c.db, channel_id, c.me().id, 403);
  Json out = Json::array();
  for (const auto& r : c.db.query("SELECT u.id, u.nome, u.email FROM chat_channel_members m"
                                  " JOIN utenti u ON u.id = m.utente_id WHERE m.channel_id = ? ORDER BY m.id",
                                  channel_id))
    out.push_back(Json{{"id", r.get<std::int64_t>(0)},
                       {"name", nullable(r.get<std::optional<std::string>>(1))},
                       {"email", nullable(r.get<std::optional<std::string>>(2))}});
  return web::Response::json(Json{{"channel_id", channel_id}, {"members", out}});
}

web::Response info(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  auto m = member_or_refuse(c.db, channel_id, c.me().id, 403);
  auto ch = channel_or_404(c.db, channel_id);
  Json pratica = nullptr;
  if (ch.pratica_id)
    if (auto p = pratiche_table().get(c.db, *ch.pratica_id))
      pratica = Json{{"id", p->id}, {"numero", p->numero}, {"url", "/pratiche/" + std::to_string(p->id)}};
  auto count = c.db.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM chat_messages WHERE channel_id = ? AND " + sql::is_not_true("is_deleted"), channel_id);
  auto member_count = c.db.scalar<std::int64_t>("SELECT COUNT(*) FROM chat_channel_members WHERE channel_id = ?", channel_id);
  Json creator = ch.created_by_id ? user_name(c.db, ch.created_by_id) : Json(kSconosciuto);
  if (creator.is_null()) creator = kSconosciuto;
  return web::Response::json(Json{{"channel", channel_json(c.db, ch)},
                                  {"message_count", count},
                                  {"member_count", member_count},
                                  {"created_by_name", creator},
                                  {"pratica", pratica},
                                  {"user_role", nullable(m.role)},
                                  {"notifications_enabled", m.notifications_enabled.value_or(true)}});
}

web::Response members_detailed(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  auto mine = member_or_refuse(c.db, channel_id, c.me().id, 403);
  Json out = Json::array();
  for (const auto& r : c.db.query(
           "SELECT m.id, u.id, u.nome, u.email, m.role, m.joined_at, m.last_read_at, m.notifications_enabled,"
           " (SELECT COUNT(*) FROM chat_messages x WHERE x.channel_id = m.channel_id AND x.utente_id = u.id"
           "  AND " + sql::is_not_true("x.is_deleted") + ")"
           " FROM chat_channel_members m JOIN utenti u ON u.id = m.utente_id WHERE m.channel_id = ?"
           " ORDER BY CASE WHEN m.role = 'admin' THEN 0 ELSE 1 END, m.joined_at, m.id",
           channel_id)) {
    auto notif = r.get<std::optional<std::int64_t>>(7);
    out.push_back(Json{{"id", r.get<std::int64_t>(0)},
                       {"utente_id", r.get<std::int64_t>(1)},
                       {"nome", nullable(r.get<std::optional<std::string>>(2))},
                       {"email", nullable(r.get<std::optional<std::string>>(3))},
                       {"role", nullable(r.get<std::optional<std::string>>(4))},
                       {"joined_at", chat_time(r.get<std::string>(5))},
                       {"last_read_at", chat_time(r.get<std::optional<std::string>>(6))},
                       {"notifications_enabled", notif ? Json(*notif != 0) : Json(nullptr)},
                       {"message_count", r.get<std::int64_t>(8)},
                       {"is_me", r.get<std::int64_t>(1) == c.me().id}});
  }
  return web::Response::json(Json{{"members", out},
                                  {"my_role", nullable(mine.role)},
                                  {"can_manage", mine.role.value_or("") == chat_role::admin}});
}

// The office's active colleagues, for the page's pickers (new direct
// conversation, members of a new channel): no more than a channel's member
// list tells.
web::Response colleagues(Ctx& c) {
  Json out = Json::array();
  for (const auto& r : c.db.query("SELECT id, nome, email FROM utenti WHERE " + sql::is_true("is_active") +
                                  " ORDER BY " + sql::ascii_caseless("COALESCE(nome, email)") + ", id"))
    out.push_back(Json{{"id", r.get<std::int64_t>(0)},
                       {"name", nullable(r.get<std::optional<std::string>>(1))},
                       {"email", nullable(r.get<std::optional<std::string>>(2))}});
  return web::Response::json(Json{{"users", out}});
}

}  // namespace

void mount_chat_page(Routes& r) {
  r.get("/chat", [](Ctx& c) { return c.page("chat.html", jinja::Map{{"active_page", "chat"}}); });
}

void mount_channel_routes(Routes& r) {
  using web::Kind;
  r.get("/chat/api/channels", list_channels);
  r.get("/chat/api/users", colleagues);
  r.post("/chat/api/channels",
         {web::query("name", Kind::Text, web::required), web::query("type"), web::query("description"),
          web::query("pratica_id", Kind::Int)},
         create_channel)
      .max_body(kSmallBodyLimit);
  r.post("/chat/api/create-dm", create_dm).max_body(kSmallBodyLimit);
  r.post("/chat/api/channels/{channel_id:int}/join", join);
  r.post("/chat/api/channels/{channel_id:int}/leave", leave);
  r.get("/chat/api/channels/{channel_id:int}/members", members);
  r.get("/chat/api/channels/{channel_id:int}/info", info);
  r.get("/chat/api/channels/{channel_id:int}/members-detailed", members_detailed);
}

}  // namespace novatrio::chat
