// A channel's history page by page, read marks and the unread total,
// search across channels, emoji reactions, and clearing a history.
#include <algorithm>
#include <map>

#include "app/core/app.h"
#include "app/chat/api.h"
#include "app/chat/chat.h"
#include "app/chat/page_budget.h"
#include "platform/sql/dialect.h"
#include "platform/util/text.h"

namespace novatrio::chat {

namespace web = platform::web;
namespace sql = platform::sql;

namespace {

const std::string kNotDeleted = sql::is_not_true("is_deleted");
// A page never holds more than this, whatever the client asks.
constexpr std::int64_t kMaxPage = 200;
// The longest emoji sequence kept (a family of four with its joiners fits).
constexpr std::size_t kMaxEmojiBytes = 32;
constexpr std::size_t kMaxQuery = 200;

std::int64_t page_limit(const web::Request& req) { return std::clamp<std::int64_t>(req.integer("limit").value_or(50), 1, kMaxPage); }

web::Response history(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  member_or_refuse(c.db, channel_id, c.me().id, 403);
  const auto limit = page_limit(c.req);
  // Ordered by what the page is cut by: ids grow in the order the writes
  // committed, while two senders' times may cross.
  std::string tail = std::string("WHERE channel_id = ? AND ") + kNotDeleted;
  std::vector<ChatMessage> page;
  const auto& t = chat_messages_table();
  if (auto before = c.req.integer("before_id"))
    page = t.select(c.db, tail + " AND id < ? ORDER BY id DESC LIMIT ?", channel_id, *before, limit);
  else
    page = t.select(c.db, tail + " ORDER BY id DESC LIMIT ?", channel_id, limit);
  bool has_more = static_cast<std::int64_t>(page.size()) == limit;
  has_more |= cut_to_budget(page);  // the newest first: the older wait for the next page
  std::reverse(page.begin(), page.end());
  return web::Response::json(Json{{"messages", message_json(c.db, page)}, {"has_more", has_more}});
}

web::Response mark_read(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  if (!membership_of(c.db, channel_id, c.me().id)) refuse(404, "Membership non trovata");
  c.db.begin_write();
  c.db.exec("UPDATE chat_channel_members SET last_read_at = ? WHERE channel_id = ? AND utente_id = ?", chat_now(),
            channel_id, c.me().id);
  c.db.commit();
  return web::Response::json(Json{{"message", "Canale segnato come letto"}});
}

web::Response unread_total(Ctx& c) {
  // Without a read mark every message of the others counts, whatever the joining time.
  auto total = c.db.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM chat_channel_members m JOIN chat_messages x ON x.channel_id = m.channel_id"
      " WHERE m.utente_id = ? AND " + sql::is_not_true("x.is_deleted") + " AND x.utente_id != m.utente_id"
      " AND (m.last_read_at IS NULL OR x.timestamp > m.last_read_at)",
      c.me().id);
  return web::Response::json(Json{{"total_unread", total}});
}

web::Response search(Ctx& c) {
  // Sent empty counts as not sent for the framework, but here a blank query is a short one.
  bool sent = std::any_of(c.req.query.begin(), c.req.query.end(), [](const auto& kv) { return kv.first == "q"; });
  if (!sent) missing_input("query", "q");
  std::string q;
  for (const auto& [k, v] : c.req.query)
    if (k == "q") {
      q = v;
      break;
    }
  std::string needle = platform::util::ascii_lower(platform::util::trim(q));
  if (utf8_length(needle) < 2) refuse(400, "Query troppo corta (minimo 2 caratteri)");
  // The text is a LIKE pattern: a long one full of wildcards would scan for long.
  if (utf8_length(needle) > kMaxQuery) refuse(400, "Query troppo lunga (massimo 200 caratteri)");
  const auto limit = page_limit(c.req);

  std::vector<ChatChannel> channels = readable_channels(c.db, c.me());
  if (channels.empty()) return web::Response::json(Json{{"results", Json::array()}, {"total", 0}});
  sql::List ids;
  std::map<std::int64_t, const ChatChannel*> by_id;
  for (const auto& ch : channels) {
    ids.add(ch.id);
    by_id[ch.id] = &ch;
  }
  // The query is a LIKE pattern as typed: % and _ match as wildcards.
  auto found = chat_messages_table().select(c.db,
                                            "WHERE " + sql::in_list("channel_id") + " AND " + kNotDeleted + " AND " +
                                                sql::like_caseless("message") + " ORDER BY id DESC LIMIT ?",
                                            ids, "%" + needle + "%", limit);
  auto shapes = message_json(c.db, found);
  Json groups = Json::array();
  std::map<std::int64_t, std::size_t> where;
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto channel_id = *found[i].channel_id;
    auto [it, fresh] = where.emplace(channel_id, groups.size());
    if (fresh) {
      const ChatChannel& ch = *by_id.at(channel_id);
      groups.push_back(Json{{"channel_id", channel_id},
                            {"channel_name", ch.name ? Json(*ch.name) : Json(nullptr)},
                            {"channel_type", ch.type},
                            {"messages", Json::array()}});
    }
    groups[it->second]["messages"].push_back(std::move(shapes[i]));
  }
  return web::Response::json(Json{{"results", groups}, {"total", found.size()}, {"query", q}});
}

// The message named in the path, readable by the requester.
ChatMessage readable_message(Ctx& c) {
  auto m = chat_messages_table().get(c.db, c.req.path_int("message_id"));
  if (!m) refuse(404, "Messaggio non trovato");
  if (m->channel_id && !is_channel_member(c.db, *m->channel_id, c.me().id)) refuse(403, "Non sei membro di questo canale");
  return *m;
}

web::Response react(Ctx& c) {
  auto m = readable_message(c);
  std::string emoji = *c.req.text("emoji");
  if (emoji.size() > kMaxEmojiBytes) refuse(400, "Emoji non valida");
  c.db.begin_write();
  auto own = chat_reactions_table().select_one(c.db, "WHERE message_id = ? AND user_id = ? AND emoji = ?", m.id,
                                               c.me().id, emoji);
  std::string action = own ? "removed" : "added";
  if (own) {
    chat_reactions_table().remove(c.db, own->id);
  } else {
    ChatReaction r;
    r.message_id = m.id;
    r.user_id = c.me().id;
    r.emoji = emoji;
    r.created_at = chat_now();
    chat_reactions_table().insert(c.db, r);
  }
  c.db.commit();
  Json groups = reaction_groups(c.db, m.id);
  if (m.channel_id)
    chat_manager(c.app).broadcast_to_channel(*m.channel_id, Json{{"type", "reaction_updated"},
                                                                 {"message_id", m.id},
                                                                 {"reactions", groups},
                                                                 {"action", action},
                                                                 {"emoji", emoji},
                                                                 {"user_id", c.me().id},
                                                                 {"user_name", my_name(c)}});
  return web::Response::json(Json{{"success", true}, {"action", action}, {"reactions", groups}});
}

web::Response reactions(Ctx& c) {
  auto m = readable_message(c);
  return web::Response::json(Json{{"message_id", m.id}, {"reactions", reaction_groups(c.db, m.id)}});
}

web::Response clear_history(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  member_or_refuse(c.db, channel_id, c.me().id, 404);
  if (!is_channel_admin(c.db, channel_id, c.me().id)) refuse(403, "Solo gli amministratori possono cancellare la cronologia");
  channel_or_404(c.db, channel_id);
  c.db.begin_write();
  auto n = c.db.exec("UPDATE chat_messages SET is_deleted = " + sql::boolean(true) +
                         ", message = ? WHERE channel_id = ? AND " + kNotDeleted,
                     kMessaggioEliminato, channel_id);
  if (n == 0) {
    c.db.rollback();
    refuse(400, "Nessun messaggio da eliminare");
  }
  c.db.commit();
  chat_manager(c.app).broadcast_to_channel(channel_id, Json{{"type", "history_cleared"},
                                                            {"channel_id", channel_id},
                                                            {"cleared_by", my_name(c)},
                                                            {"message_count", n},
                                                            {"timestamp", chat_time(chat_now())}});
  return web::Response::json(Json{{"success", true}, {"messages_deleted", n}});
}

}  // namespace

void mount_message_routes(Routes& r) {
  using web::Kind;
  const std::string ch = "/chat/api/channels/{channel_id:int}";
  r.get(ch + "/messages", {web::query("limit", Kind::Int), web::query("before_id", Kind::Int)}, history);
  r.post(ch + "/read", mark_read);
  r.post(ch + "/mark-read", mark_read);
  r.get("/chat/api/unread-count", unread_total);
  r.get("/chat/api/search", {web::query("limit", Kind::Int)}, search);
  r.post("/chat/api/messages/{message_id:int}/react", {web::form("emoji", Kind::Text, web::required)}, react)
      .max_body(kSmallBodyLimit);
  r.get("/chat/api/messages/{message_id:int}/reactions", reactions);
  r.post(ch + "/clear-history", clear_history);
}

}  // namespace novatrio::chat
