#include "app/chat/export.h"

#include <cstdio>
#include <map>

#include "app/chat/api.h"
#include "platform/util/time.h"

namespace novatrio::chat {

namespace sql = platform::sql;

namespace {

struct Line {
  ChatMessage message;
  std::string sender;
  std::vector<ChatAttachment> files;
};

std::vector<Line> lines_of(sql::Session& db, std::int64_t channel_id) {
  std::vector<Line> out;
  std::map<std::int64_t, std::size_t> where;
  for (const auto& r : db.query("SELECT " + chat_messages_table().select_list("m") +
                                    ", u.id, u.nome FROM chat_messages m LEFT JOIN utenti u ON u.id = m.utente_id"
                                    " WHERE m.channel_id = ? AND COALESCE(m.is_deleted, 0) = 0"
                                    " ORDER BY m.timestamp, m.id",
                                channel_id)) {
    Line l{chat_messages_table().from_row(r), kSconosciuto, {}};
    const auto n = r.size();
    if (!r.is_null(n - 2)) l.sender = r.is_null(n - 1) ? "" : r.get<std::string>(n - 1);
    where[l.message.id] = out.size();
    out.push_back(std::move(l));
  }
  for (auto& a : chat_attachments_table().select(
           db, "WHERE message_id IN (SELECT id FROM chat_messages WHERE channel_id = ?) ORDER BY id", channel_id))
    if (auto it = where.find(a.message_id); it != where.end()) out[it->second].files.push_back(std::move(a));
  return out;
}

std::string as_json(const ChatChannel& ch, const std::vector<Line>& lines) {
  platform::Json messages = platform::Json::array();
  for (const auto& l : lines) {
    platform::Json files = platform::Json::array();
    for (const auto& a : l.files) files.push_back({{"filename", a.filename}, {"size", a.file_size}, {"type", a.mime_type}});
    messages.push_back({{"id", l.message.id},
                        {"sender", l.sender},
                        {"text", l.message.message},
                        {"created_at", chat_time(l.message.timestamp)},
                        {"edited_at", chat_time(l.message.edited_at)},
                        {"attachments", files}});
  }
  platform::Json doc{{"channel",
                      {{"id", ch.id},
                       {"name", ch.name ? platform::Json(*ch.name) : platform::Json(nullptr)},
                       {"type", ch.type},
                       {"export_date", chat_time(chat_now())}}},
                     {"messages", messages},
                     {"total_messages", lines.size()}};
  // Accents and other non-ASCII characters as they are.
  return doc.dump(2, ' ', false, platform::Json::error_handler_t::replace);
}

std::string as_text(const ChatChannel& ch, const std::vector<Line>& lines) {
  std::vector<std::string> out{"=== EXPORT CHAT: " + ch.name.value_or("") + " ===",
                               "Data export: " + italian_date_time(chat_now()),
                               "Totale messaggi: " + std::to_string(lines.size()), std::string(60, '='), ""};
  for (const auto& l : lines) {
    out.push_back("[" + italian_date_time(l.message.timestamp) + "] " + l.sender + ":");
    out.push_back("  " + l.message.message);
    if (!l.files.empty()) {
      std::string names;
      for (const auto& a : l.files) names += (names.empty() ? "" : ", ") + a.filename;
      out.push_back("  \xF0\x9F\x93\x8E Allegati: " + names);
    }
    if (l.message.edited_at) out.push_back("  (modificato: " + italian_date_time(*l.message.edited_at) + ")");
    out.push_back("");
  }
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) text += (i ? "\n" : "") + out[i];
  return text;
}

std::string export_name(const ChatChannel& ch, const char* ext) {
  std::string name = ch.name.value_or("");
  for (char& c : name)
    if (c == ' ') c = '_';
  auto d = platform::util::local_now().date();
  char day[16];
  std::snprintf(day, sizeof day, "%04d%02u%02u", d.year(), d.month(), d.day());
  return "chat_" + name + "_" + day + ext;
}

}  // namespace

ChatExport export_channel(sql::Session& db, const ChatChannel& channel, bool json) {
  auto lines = lines_of(db, channel.id);
  if (json) return {export_name(channel, ".json"), "application/json", as_json(channel, lines)};
  return {export_name(channel, ".txt"), "text/plain; charset=utf-8", as_text(channel, lines)};
}

}  // namespace novatrio::chat
