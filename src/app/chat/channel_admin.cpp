// What only a channel's administrators may do: roles, removal of members,
// settings, archiving and deletion; and each member's notification
// preference. The system administrator flag gives none of these rights.
#include "app/core/app.h"
#include "app/chat/api.h"
#include "app/chat/chat.h"
#include "platform/util/text.h"

namespace novatrio::chat {

namespace web = platform::web;
namespace sql = platform::sql;
using platform::util::ascii_lower;
using platform::util::trim;

namespace {

void require_channel_admin(Ctx& c, std::int64_t channel_id, const char* refusal) {
  if (!is_channel_admin(c.db, channel_id, c.me().id)) refuse(403, refusal);
}

// The membership named in the path, when it belongs to the channel.
ChatChannelMember member_of_channel(Ctx& c, std::int64_t channel_id) {
  auto m = chat_channel_members_table().get(c.db, c.req.path_int("membership_id"));
  if (!m || m->channel_id != channel_id) refuse(404, "Membro non trovato");
  return *m;
}

web::Response change_role(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  require_channel_admin(c, channel_id, "Solo gli admin possono cambiare ruoli");
  std::string role = c.req.text("role").value_or("");
  if (role != chat_role::admin && role != chat_role::member) refuse(400, "Ruolo non valido");
  auto m = member_of_channel(c, channel_id);
  if (m.utente_id == c.me().id) refuse(400, "Non puoi cambiare il tuo stesso ruolo");
  m.role = role;
  c.db.begin_write();
  chat_channel_members_table().update(c.db, m);
  c.db.commit();
  return web::Response::json(Json{{"message", "Ruolo cambiato a " + role}, {"new_role", role}});
}

web::Response remove_member(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  require_channel_admin(c, channel_id, "Solo gli admin possono rimuovere membri");
  auto m = member_of_channel(c, channel_id);
  if (m.utente_id == c.me().id) refuse(400, "Non puoi rimuovere te stesso. Usa 'Lascia canale'");
  auto u = utenti_table().get(c.db, m.utente_id);
  std::string name = u ? u->nome.value_or("") : "Utente";
  c.db.begin_write();
  chat_channel_members_table().remove(c.db, m.id);
  c.db.commit();
  auto& manager = chat_manager(c.app);
  // The removed member hears of it too, and only then leaves the channel's live set.
  manager.broadcast_to_channel(channel_id, Json{{"type", "user_left_channel"},
                                                {"channel_id", channel_id},
                                                {"utente_id", m.utente_id},
                                                {"utente_nome", name},
                                                {"removed_by", my_name(c)}});
  manager.remove_user_from_channel(m.utente_id, channel_id);
  return web::Response::json(Json{{"message", name + " rimosso dal canale"}});
}

web::Response settings(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  require_channel_admin(c, channel_id, "Solo gli admin possono modificare le impostazioni");
  auto ch = channel_or_404(c.db, channel_id);
  // Every check first: nothing is stored when one fails.
  if (auto name = c.req.text("name")) {
    std::string n(trim(*name));
    if (utf8_length(n) < 2) refuse(400, "Nome troppo corto (minimo 2 caratteri)");
    if (utf8_length(n) > 100) refuse(400, "Nome troppo lungo (massimo 100 caratteri)");
    ch.name = n;
  }
  if (auto description = c.req.text("description")) {
    std::string d(trim(*description));
    ch.description = d.empty() ? std::nullopt : std::optional<std::string>(d);
  }
  if (auto type = c.req.text("channel_type")) {
    if (*type != chat_type::group && *type != chat_type::pratica && *type != chat_type::dm)
      refuse(400, "Tipo non valido. Valori ammessi: group, pratica, dm");
    if (*type == chat_type::dm || ch.type == chat_type::dm)
      refuse(400, "Non è possibile cambiare tipo da/verso messaggi diretti");
    ch.type = *type;
  }
  c.db.begin_write();
  chat_channels_table().update(c.db, ch);
  c.db.commit();
  Json shape = channel_json(c.db, ch);
  chat_manager(c.app).broadcast_to_channel(channel_id,
                                           Json{{"type", "channel_updated"}, {"channel_id", channel_id}, {"channel", shape}});
  return web::Response::json(Json{{"message", "Impostazioni aggiornate"}, {"channel", shape}});
}

bool is_general(const ChatChannel& ch, bool archived_too) {
  if (ch.type != chat_type::group) return false;
  std::string n = ascii_lower(ch.name.value_or(""));
  return n == "chat generale" || (archived_too && n == "[archiviato] chat generale");
}

web::Response archive(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  require_channel_admin(c, channel_id, "Solo gli admin possono archiviare canali");
  auto ch = channel_or_404(c.db, channel_id);
  if (is_general(ch, false)) refuse(400, "Non puoi archiviare il canale generale");
  std::string name = ch.name.value_or("");
  if (!name.starts_with("[ARCHIVIATO]")) {
    ch.name = "[ARCHIVIATO] " + name;
    ch.description = "Archiviato il " + italian_date_today() + " da " + my_name_text(c) + ". " + ch.description.value_or("");
    c.db.begin_write();
    chat_channels_table().update(c.db, ch);
    c.db.commit();
  }
  chat_manager(c.app).broadcast_to_channel(
      channel_id, Json{{"type", "channel_archived"}, {"channel_id", channel_id}, {"archived_by", my_name(c)}});
  return web::Response::json(Json{{"message", "Canale archiviato"}});
}

web::Response delete_channel(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  require_channel_admin(c, channel_id, "Solo gli admin possono eliminare canali");
  auto ch = channel_or_404(c.db, channel_id);
  if (is_general(ch, true)) refuse(400, "Non puoi eliminare il canale generale");
  chat_manager(c.app).broadcast_to_channel(
      channel_id, Json{{"type", "channel_deleted"}, {"channel_id", channel_id}, {"deleted_by", my_name(c)}});
  // Memberships, messages and what hangs on them go with the channel.
  c.db.begin_write();
  chat_channels_table().remove(c.db, channel_id);
  c.db.commit();
  chat_manager(c.app).drop_channel(channel_id);
  return web::Response::json(Json{{"message", "Canale eliminato definitivamente"}});
}

web::Response notifications(Ctx& c) {
  auto channel_id = c.req.path_int("channel_id");
  member_or_refuse(c.db, channel_id, c.me().id, 404);
  bool enabled = *c.req.flag("enabled");
  c.db.begin_write();
  c.db.exec("UPDATE chat_channel_members SET notifications_enabled = ? WHERE channel_id = ? AND utente_id = ?",
            enabled ? 1 : 0, channel_id, c.me().id);
  c.db.commit();
  return web::Response::json(Json{{"success", true}, {"notifications_enabled", enabled}});
}

}  // namespace

void mount_channel_admin_routes(Routes& r) {
  using web::Kind;
  const std::string ch = "/chat/api/channels/{channel_id:int}";
  r.post(ch + "/members/{membership_id:int}/role", {web::query("role")}, change_role);
  r.add("DELETE", ch + "/members/{membership_id:int}", {}, remove_member, Access::user);
  r.add("PUT", ch + "/settings", {web::query("name"), web::query("description"), web::query("channel_type")}, settings,
        Access::user);
  r.post(ch + "/archive", archive);
  r.add("DELETE", ch, {}, delete_channel, Access::user);
  r.post(ch + "/preferences/notifications", {web::query("enabled", Kind::Bool, web::required)}, notifications);
}

}  // namespace novatrio::chat
