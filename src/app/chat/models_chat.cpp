#include "app/chat/models_chat.h"

#include <cstdio>
#include <map>
#include <set>

#include "platform/sql/dialect.h"
#include "platform/util/time.h"

namespace novatrio {

using namespace platform::sql;
using platform::Json;

namespace {

// The database's own local time in the stored form, for rows written
// without the application's time.
std::string local_now() { return local_timestamp_default(); }

}  // namespace

const Table<ChatChannel>& chat_channels_table() {
  // Live connections follow channels by id: a deleted channel's id must
  // never name a later one, which its former members would hear.
  static const Table<ChatChannel> t{
      "chat_channels",
      {
          col("id", &ChatChannel::id).autoincrement(),
          col("type", &ChatChannel::type).type("VARCHAR(20)").not_null(),
          col("name", &ChatChannel::name).type("VARCHAR(200)"),
          col("description", &ChatChannel::description),
          col("pratica_id", &ChatChannel::pratica_id).references("pratiche", "id", OnDelete::Cascade).index(),
          col("is_default", &ChatChannel::is_default).default_boolean(false),
          col("created_at", &ChatChannel::created_at).timestamp().not_null().default_sql(local_now()),
          col("created_by_id", &ChatChannel::created_by_id).references("utenti", "id", OnDelete::SetNull),
      }};
  return t;
}

const Table<ChatChannelMember>& chat_channel_members_table() {
  static const Table<ChatChannelMember> t{
      "chat_channel_members",
      {
          col("id", &ChatChannelMember::id).primary_key(),
          col("channel_id", &ChatChannelMember::channel_id)
              .not_null()
              .references("chat_channels", "id", OnDelete::Cascade)
              .index(),
          col("utente_id", &ChatChannelMember::utente_id).not_null().references("utenti", "id", OnDelete::Cascade).index(),
          col("joined_at", &ChatChannelMember::joined_at).timestamp().not_null().default_sql(local_now()),
          col("last_read_at", &ChatChannelMember::last_read_at).timestamp(),
          col("role", &ChatChannelMember::role).type("VARCHAR(20)").default_sql("'member'"),
          col("notifications_enabled", &ChatChannelMember::notifications_enabled).default_boolean(true),
      }};
  return t;
}

const Table<ChatMessage>& chat_messages_table() {
  // Message ids name the attachment folders: never reused.
  static const Table<ChatMessage> t{
      "chat_messages",
      {
          col("id", &ChatMessage::id).autoincrement(),
          col("channel_id", &ChatMessage::channel_id).references("chat_channels", "id", OnDelete::Cascade).index(),
          col("utente_id", &ChatMessage::utente_id).not_null().references("utenti", "id"),
          col("message", &ChatMessage::message).not_null(),
          col("timestamp", &ChatMessage::timestamp).timestamp().not_null().default_sql(local_now()).index(),
          col("reply_to_message_id", &ChatMessage::reply_to_message_id).references("chat_messages", "id").index(),
          col("edited_at", &ChatMessage::edited_at).timestamp(),
          col("deleted_at", &ChatMessage::deleted_at).timestamp(),
          col("is_deleted", &ChatMessage::is_deleted).default_boolean(false),
      }};
  return t;
}

const Table<ChatAttachment>& chat_attachments_table() {
  static const Table<ChatAttachment> t{
      "chat_attachments",
      {
          col("id", &ChatAttachment::id).primary_key(),
          col("message_id", &ChatAttachment::message_id)
              .not_null()
              .references("chat_messages", "id", OnDelete::Cascade)
              .index(),
          col("filename", &ChatAttachment::filename).type("VARCHAR(255)").not_null(),
          col("stored_filename", &ChatAttachment::stored_filename).type("VARCHAR(255)").not_null(),
          col("file_path", &ChatAttachment::file_path).type("VARCHAR(512)").not_null(),
          col("file_size", &ChatAttachment::file_size).not_null(),
          col("mime_type", &ChatAttachment::mime_type).type("VARCHAR(100)").not_null(),
          col("uploaded_at", &ChatAttachment::uploaded_at).timestamp().not_null().default_sql(local_now()),
          col("uploaded_by_id", &ChatAttachment::uploaded_by_id).not_null().references("utenti", "id"),
      }};
  return t;
}

const Table<ChatReaction>& chat_reactions_table() {
  static const Table<ChatReaction> t{
      "chat_reactions",
      {
          col("id", &ChatReaction::id).primary_key(),
          col("message_id", &ChatReaction::message_id)
              .not_null()
              .references("chat_messages", "id", OnDelete::Cascade)
              .index(),
          col("user_id", &ChatReaction::user_id).not_null().references("utenti", "id"),
          col("emoji", &ChatReaction::emoji).type("VARCHAR(10)").not_null(),
          col("created_at", &ChatReaction::created_at).timestamp().not_null().default_sql(local_now()),
      },
      {unique("uq_message_user_emoji", {"message_id", "user_id", "emoji"})}};
  return t;
}

const Table<ChatMention>& chat_mentions_table() {
  static const Table<ChatMention> t{
      "chat_mentions",
      {
          col("id", &ChatMention::id).primary_key(),
          col("message_id", &ChatMention::message_id)
              .not_null()
              .references("chat_messages", "id", OnDelete::Cascade)
              .index(),
          col("mentioned_user_id", &ChatMention::mentioned_user_id).not_null().references("utenti", "id").index(),
          col("mentioned_by_user_id", &ChatMention::mentioned_by_user_id).not_null().references("utenti", "id"),
          col("created_at", &ChatMention::created_at).timestamp().not_null().default_sql(local_now()),
          col("is_read", &ChatMention::is_read).default_boolean(false).index(),
      },
      {unique("uq_message_mentioned_user", {"message_id", "mentioned_user_id"})}};
  return t;
}

const Table<ChatPrivateMessage>& chat_private_messages_table() {
  static const Table<ChatPrivateMessage> t{
      "chat_private_messages",
      {
          col("id", &ChatPrivateMessage::id).primary_key(),
          col("from_utente_id", &ChatPrivateMessage::from_utente_id).not_null().references("utenti", "id"),
          col("to_utente_id", &ChatPrivateMessage::to_utente_id).not_null().references("utenti", "id"),
          col("message", &ChatPrivateMessage::message).not_null(),
          col("timestamp", &ChatPrivateMessage::timestamp).timestamp().not_null().default_sql(local_now()),
          col("is_read", &ChatPrivateMessage::is_read).default_boolean(false),
      }};
  return t;
}

const Table<ChatTypingStatus>& chat_typing_status_table() {
  static const Table<ChatTypingStatus> t{
      "chat_typing_status",
      {
          col("id", &ChatTypingStatus::id).primary_key(),
          col("utente_id", &ChatTypingStatus::utente_id).not_null().references("utenti", "id"),
          col("is_typing", &ChatTypingStatus::is_typing).default_boolean(false),
          col("last_update", &ChatTypingStatus::last_update).timestamp().default_sql(local_now()),
      }};
  return t;
}

std::vector<TableRef> chat_tables() {
  return {chat_channels_table(),    chat_channel_members_table(),  chat_messages_table(),
          chat_attachments_table(), chat_reactions_table(),        chat_mentions_table(),
          chat_private_messages_table(), chat_typing_status_table()};
}

// ---- times ----

std::string chat_now() {
  auto now = platform::util::local_now();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d.%06d", platform::util::to_iso(now.date()).c_str(), now.hour(),
                now.minute(), now.second(), now.microsecond());
  return buf;
}

Json chat_time(const std::optional<std::string>& stored) {
  if (!stored) return nullptr;
  if (auto dt = platform::util::parse_iso_datetime(*stored)) return platform::util::to_iso(*dt);
  return *stored;
}

// ---- names ----

namespace {

using Names = std::map<std::int64_t, Json>;

List id_list(const std::set<std::int64_t>& ids) { return List(ids); }

Names names_of(Session& db, const std::set<std::int64_t>& ids) {
  Names out;
  if (ids.empty()) return out;
  for (const auto& r : db.query("SELECT id, nome FROM utenti WHERE " + in_list("id"), id_list(ids)))
    out[r.get<std::int64_t>(0)] = r.is_null(1) ? Json(nullptr) : Json(r.get<std::string>(1));
  return out;
}

Json name_in(const Names& names, std::int64_t id) {
  auto it = names.find(id);
  return it == names.end() ? Json(kSconosciuto) : it->second;
}

}  // namespace

Json user_name(Session& db, std::optional<std::int64_t> user_id) {
  if (!user_id) return kSconosciuto;
  return name_in(names_of(db, {*user_id}), *user_id);
}

std::string utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    // Continuation bytes belong to the character before them.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// ---- shapes ----

Json channel_json(Session& db, const ChatChannel& c) {
  Json numero = nullptr;
  if (c.pratica_id) {
    try {
      if (auto n = db.scalar<std::optional<std::int64_t>>("SELECT numero FROM pratiche WHERE id = ?", *c.pratica_id))
        numero = *n;
    } catch (const Error&) {
      numero = nullptr;
    }
  }
  auto members = db.scalar<std::int64_t>("SELECT COUNT(*) FROM chat_channel_members WHERE channel_id = ?", c.id);
  return Json{{"id", c.id},
              {"type", c.type},
              {"name", c.name ? Json(*c.name) : Json(nullptr)},
              {"description", c.description ? Json(*c.description) : Json(nullptr)},
              {"pratica_id", c.pratica_id ? Json(*c.pratica_id) : Json(nullptr)},
              {"is_default", c.is_default.value_or(false)},
              {"pratica_numero", numero},
              {"created_at", chat_time(c.created_at)},
              {"member_count", members},
              {"unread_count", 0}};
}

namespace {

Json attachment_shape(const ChatAttachment& a, const Names& names) {
  return Json{{"id", a.id},
              {"message_id", a.message_id},
              {"filename", a.filename},
              {"file_size", a.file_size},
              {"mime_type", a.mime_type},
              {"uploaded_at", chat_time(a.uploaded_at)},
              {"uploaded_by", name_in(names, a.uploaded_by_id)},
              {"is_image", a.mime_type.starts_with("image/")},
              {"download_url", "/chat/api/attachments/" + std::to_string(a.id) + "/download"}};
}

Json groups_of(const std::vector<const ChatReaction*>& reactions, const Names& names) {
  Json groups = Json::array();
  std::map<std::string, std::size_t> where;
  for (const ChatReaction* r : reactions) {
    auto [it, fresh] = where.emplace(r->emoji, groups.size());
    if (fresh) groups.push_back(Json{{"emoji", r->emoji}, {"count", 0}, {"users", Json::array()}, {"user_ids", Json::array()}});
    Json& g = groups[it->second];
    g["count"] = g["count"].get<std::int64_t>() + 1;
    g["users"].push_back(name_in(names, r->user_id));
    g["user_ids"].push_back(r->user_id);
  }
  return groups;
}

Json excerpt_of(const ChatMessage& answered, const Names& names) {
  return Json{{"message_id", answered.id},
              {"from_user_name", name_in(names, answered.utente_id)},
              {"message", answered.deleted() ? std::string(kMessaggioEliminato) : utf8_prefix(answered.message, 100)},
              {"timestamp", chat_time(answered.timestamp)}};
}

}  // namespace

Json attachment_json(Session& db, const ChatAttachment& a) { return attachment_shape(a, names_of(db, {a.uploaded_by_id})); }

Json reaction_groups(Session& db, std::int64_t message_id) {
  auto reactions = chat_reactions_table().select(db, "WHERE message_id = ? ORDER BY id", message_id);
  std::set<std::int64_t> users;
  std::vector<const ChatReaction*> refs;
  for (const auto& r : reactions) {
    users.insert(r.user_id);
    refs.push_back(&r);
  }
  return groups_of(refs, names_of(db, users));
}

Json reply_excerpt(Session& db, const ChatMessage& answered) {
  return excerpt_of(answered, names_of(db, {answered.utente_id}));
}

std::vector<Json> message_json(Session& db, const std::vector<ChatMessage>& messages) {
  std::set<std::int64_t> ids, reply_ids, users;
  for (const auto& m : messages) {
    ids.insert(m.id);
    users.insert(m.utente_id);
    if (m.reply_to_message_id) reply_ids.insert(*m.reply_to_message_id);
  }
  std::map<std::int64_t, ChatMessage> answered;
  if (!reply_ids.empty())
    for (auto& r : chat_messages_table().select(db, "WHERE " + in_list("id"), id_list(reply_ids))) {
      users.insert(r.utente_id);
      answered.emplace(r.id, std::move(r));
    }
  auto attachments =
      chat_attachments_table().select(db, "WHERE " + in_list("message_id") + " ORDER BY id", id_list(ids));
  auto reactions = chat_reactions_table().select(db, "WHERE " + in_list("message_id") + " ORDER BY id", id_list(ids));
  auto mentions = chat_mentions_table().select(db, "WHERE " + in_list("message_id") + " ORDER BY id", id_list(ids));
  for (const auto& a : attachments) users.insert(a.uploaded_by_id);
  for (const auto& r : reactions) users.insert(r.user_id);
  Names names = names_of(db, users);

  std::vector<Json> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    Json name = name_in(names, m.utente_id);
    Json reply = nullptr;
    if (m.reply_to_message_id)
      if (auto it = answered.find(*m.reply_to_message_id); it != answered.end()) reply = excerpt_of(it->second, names);
    Json files = Json::array(), mentioned = Json::array();
    for (const auto& a : attachments)
      if (a.message_id == m.id) files.push_back(attachment_shape(a, names));
    std::vector<const ChatReaction*> own;
    for (const auto& r : reactions)
      if (r.message_id == m.id) own.push_back(&r);
    for (const auto& x : mentions)
      if (x.message_id == m.id) mentioned.push_back(x.mentioned_user_id);
    out.push_back(Json{{"id", m.id},
                       {"message_id", m.id},
                       {"channel_id", m.channel_id ? Json(*m.channel_id) : Json(nullptr)},
                       {"utente_id", m.utente_id},
                       {"from_user_id", m.utente_id},
                       {"from_user_name", name},
                       {"utente_nome", name},
                       {"message", m.deleted() ? std::string(kMessaggioEliminato) : m.message},
                       {"timestamp", chat_time(m.timestamp)},
                       {"edited_at", chat_time(m.edited_at)},
                       {"is_deleted", m.deleted()},
                       {"reply_to", reply},
                       {"attachments", files},
                       {"reactions", groups_of(own, names)},
                       {"mentions", mentioned}});
  }
  return out;
}

Json message_json(Session& db, const ChatMessage& m) { return message_json(db, std::vector<ChatMessage>{m}).front(); }

Json membership_json(Session& db, const ChatChannelMember& m) {
  return Json{{"id", m.id},
              {"channel_id", m.channel_id},
              {"utente_id", m.utente_id},
              {"utente_nome", user_name(db, m.utente_id)},
              {"joined_at", chat_time(m.joined_at)},
              {"last_read_at", chat_time(m.last_read_at)},
              {"role", m.role ? Json(*m.role) : Json(nullptr)},
              {"notifications_enabled", m.notifications_enabled ? Json(*m.notifications_enabled) : Json(nullptr)}};
}

Json reaction_json(Session& db, const ChatReaction& r) {
  return Json{{"id", r.id},
              {"message_id", r.message_id},
              {"user_id", r.user_id},
              {"user_name", user_name(db, r.user_id)},
              {"emoji", r.emoji},
              {"created_at", chat_time(r.created_at)}};
}

Json mention_json(Session& db, const ChatMention& m) {
  return Json{{"id", m.id},
              {"message_id", m.message_id},
              {"mentioned_user_id", m.mentioned_user_id},
              {"mentioned_user_name", user_name(db, m.mentioned_user_id)},
              {"mentioned_by_user_id", m.mentioned_by_user_id},
              {"mentioned_by_name", user_name(db, m.mentioned_by_user_id)},
              {"created_at", chat_time(m.created_at)},
              {"is_read", m.is_read.value_or(false)}};
}

Json private_message_json(Session& db, const ChatPrivateMessage& m) {
  return Json{{"id", m.id},
              {"from_utente_id", m.from_utente_id},
              {"from_utente_nome", user_name(db, m.from_utente_id)},
              {"to_utente_id", m.to_utente_id},
              {"to_utente_nome", user_name(db, m.to_utente_id)},
              {"message", m.message},
              {"timestamp", chat_time(m.timestamp)},
              {"is_read", m.is_read.value_or(false)}};
}

// ---- lookups ----

bool is_channel_member(Session& db, std::int64_t channel_id, std::int64_t user_id) {
  return db
      .scalar<std::optional<std::int64_t>>(
          "SELECT id FROM chat_channel_members WHERE channel_id = ? AND utente_id = ? LIMIT 1", channel_id, user_id)
      .has_value();
}

std::vector<ChatChannel> member_channels(Session& db, std::int64_t user_id) {
  const auto& t = chat_channels_table();
  std::vector<ChatChannel> out;
  for (const auto& r : db.query("SELECT " + t.select_list("c") +
                                " FROM chat_channel_members m JOIN chat_channels c ON c.id = m.channel_id"
                                " WHERE m.utente_id = ? ORDER BY m.id",
                                user_id))
    out.push_back(t.from_row(r));
  return out;
}

std::optional<ChatChannel> default_channel(Session& db) {
  return chat_channels_table().select_one(db, "WHERE " + is_true("is_default") + " ORDER BY id LIMIT 1");
}

std::int64_t add_channel_member(Session& db, std::int64_t channel_id, std::int64_t user_id, const std::string& role) {
  ChatChannelMember m;
  m.channel_id = channel_id;
  m.utente_id = user_id;
  m.joined_at = chat_now();
  m.role = role;
  m.notifications_enabled = true;
  return chat_channel_members_table().insert(db, m);
}

}  // namespace novatrio
