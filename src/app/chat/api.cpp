#include "app/chat/api.h"

#include <cstdio>

#include "platform/util/time.h"

namespace novatrio::chat {

namespace sql = platform::sql;

ChatChannel channel_or_404(sql::Session& db, std::int64_t channel_id) {
  auto c = chat_channels_table().get(db, channel_id);
  if (!c) refuse(404, "Canale non trovato");
  return *c;
}

std::optional<ChatChannelMember> membership_of(sql::Session& db, std::int64_t channel_id, std::int64_t user_id) {
  return chat_channel_members_table().select_one(db, "WHERE channel_id = ? AND utente_id = ? ORDER BY id LIMIT 1",
                                                 channel_id, user_id);
}

ChatChannelMember member_or_refuse(sql::Session& db, std::int64_t channel_id, std::int64_t user_id, int status) {
  auto m = membership_of(db, channel_id, user_id);
  if (!m) refuse(status, "Non sei membro di questo canale");
  return *m;
}

bool is_channel_admin(sql::Session& db, std::int64_t channel_id, std::int64_t user_id) {
  return db
      .scalar<std::optional<std::int64_t>>(
          "SELECT id FROM chat_channel_members WHERE channel_id = ? AND utente_id = ? AND role = 'admin' LIMIT 1",
          channel_id, user_id)
      .has_value();
}

bool may_read(sql::Session& db, const ChatChannel& channel, const Utente& user) {
  if (user.is_admin && channel.type != chat_type::dm) return true;
  return is_channel_member(db, channel.id, user.id);
}

std::vector<ChatChannel> readable_channels(sql::Session& db, const Utente& user) {
  if (!user.is_admin) return member_channels(db, user.id);
  return chat_channels_table().select(
      db, "WHERE type != ? OR id IN (SELECT channel_id FROM chat_channel_members WHERE utente_id = ?) ORDER BY id",
      std::string(chat_type::dm), user.id);
}

Json my_name(const Ctx& c) { return c.me().nome ? Json(*c.me().nome) : Json(nullptr); }

std::string my_name_text(const Ctx& c) { return c.me().nome.value_or(""); }

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

std::string italian_date_today() {
  auto d = platform::util::local_now().date();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", d.day(), d.month(), d.year());
  return buf;
}

std::string italian_date_time(const std::string& stored) {
  auto dt = platform::util::parse_iso_datetime(stored);
  if (!dt) return stored;
  auto d = dt->date();
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d %02d:%02d", d.day(), d.month(), d.year(), dt->hour(), dt->minute());
  return buf;
}

void missing_input(const char* where, const std::string& name) {
  throw platform::web::HttpError(
      422, Json::array({Json{{"loc", Json::array({where, name})}, {"msg", "Field required"}, {"type", "missing"}}}));
}

}  // namespace novatrio::chat
