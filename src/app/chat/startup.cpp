#include "app/chat/startup.h"

#include <filesystem>
#include <memory>
#include <set>

#include "app/chat/api.h"
#include "app/chat/models_chat.h"
#include "app/core/app.h"
#include "platform/sql/catalog.h"
#include "platform/sql/rebuild.h"
#include "platform/util/log.h"
#include "platform/util/periodic_task.h"

namespace novatrio::chat {

namespace sql = platform::sql;
namespace fs = std::filesystem;

namespace {

// The columns of channels, added in this order as chat_messages declares them.
constexpr const char* kMessageColumns[] = {"channel_id", "edited_at", "deleted_at", "is_deleted",
                                           "reply_to_message_id"};

void rollback_quietly(sql::Session& db) {
  try {
    db.rollback();
  } catch (const std::exception&) {
    // The connection goes back to the pool, which checks it before reuse.
  }
}

}  // namespace

void keep_channel_ids_unique(Database& db) {
  try {
    auto s = db.session();
    if (!sql::ensure_autoincrement(s, chat_channels_table())) return;
    platform::util::log_line(platform::util::LogLevel::info,
                             "[MIGRATION] chat_channels: identificativi mai riutilizzati (AUTOINCREMENT)");
  } catch (const std::exception& e) {
    platform::util::log_line(platform::util::LogLevel::warning,
                             std::string("[MIGRATION] Errore (ignorato): ") + e.what());
  }
}

void migrate_chat_to_channels(Database& db) {
  try {
    if (!std::filesystem::exists(db.path())) return;
    auto s = db.session();
    std::set<std::string> present;
    for (auto& c : sql::table_columns(s, "chat_messages")) present.insert(std::move(c));
    s.begin_write();
    for (const char* c : kMessageColumns) {
      if (present.count(c)) continue;
      s.exec(chat_messages_table().add_column_sql(c));
      platform::util::log_line(platform::util::LogLevel::info,
                               std::string("[MIGRATION] Aggiunta colonna ") + c + " a chat_messages...");
    }
    if (!present.count("channel_id")) {
      if (auto general = default_channel(s)) {
        s.exec("UPDATE chat_messages SET channel_id = ? WHERE channel_id IS NULL", general->id);
        platform::util::log_line(platform::util::LogLevel::info, "[MIGRATION] Messaggi collegati al canale pubblico");
      }
    }
    s.commit();
    // The indexes over the columns just added.
    sql::init_db(s, chat_tables());
  } catch (const std::exception& e) {
    platform::util::log_line(platform::util::LogLevel::warning,
                             std::string("[MIGRATION] Errore (ignorato): ") + e.what());
  }
}

void init_default_chat_channel(Database& db) {
  try {
    auto s = db.session();
    s.begin_write();
    if (default_channel(s)) return;
    ChatChannel c;
    c.type = chat_type::pub;
    c.name = "Chat Generale";
    c.description = "Canale pubblico per tutti gli utenti del sistema";
    c.is_default = true;
    c.created_at = chat_now();
    chat_channels_table().insert(s, c);
    auto users = s.query("SELECT id FROM utenti ORDER BY id");
    for (const auto& u : users) add_channel_member(s, c.id, u.get<std::int64_t>(0), chat_role::member);
    s.commit();
    platform::util::log_line(platform::util::LogLevel::info, "[CHAT] Canale pubblico 'Chat Generale' creato con " +
                                                                 std::to_string(users.size()) + " membri");
  } catch (const std::exception& e) {
    platform::util::log_line(platform::util::LogLevel::error,
                             std::string("[CHAT] Errore inizializzazione canale pubblico: ") + e.what());
  }
}

void join_default_channel(sql::Session& db, const Utente& user) {
  try {
    db.begin_write();
    auto general = default_channel(db);
    if (general && !is_channel_member(db, general->id, user.id))
      add_channel_member(db, general->id, user.id, chat_role::member);
    db.commit();
  } catch (const std::exception& e) {
    rollback_quietly(db);
    platform::util::log_line(platform::util::LogLevel::error,
                             std::string("⚠️ Errore aggiunta utente al canale pubblico: ") + e.what());
  }
}

std::size_t remove_stale_temp_uploads(sql::Session& db, const fs::path& attachments_root,
                                      std::chrono::system_clock::time_point now) {
  const fs::path temp = attachments_root / "temp";
  const std::string prefix = (temp / "").string();
  std::set<std::string> attached;
  for (const auto& r :
       db.query("SELECT file_path FROM chat_attachments WHERE substr(file_path, 1, length(?)) = ?", prefix, prefix))
    attached.insert(r.get<std::string>(0));
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator users(temp, ec), end; !ec && users != end; users.increment(ec)) {
    std::error_code user_ec;
    if (users->is_symlink(user_ec) || !users->is_directory(user_ec)) continue;
    const std::size_t before = removed;
    for (fs::directory_iterator it(users->path(), user_ec); !user_ec && it != end; it.increment(user_ec)) {
      std::error_code file_ec;
      if (it->is_symlink(file_ec) || !it->is_regular_file(file_ec)) continue;
      auto written = std::chrono::file_clock::to_sys(it->last_write_time(file_ec));
      if (file_ec || now - written < std::chrono::hours(24) || attached.count(it->path().string())) continue;
      if (fs::remove(it->path(), file_ec)) ++removed;
    }
    // A folder this run emptied goes too (remove takes only an empty one);
    // others are left, as an upload may just have made one.
    std::error_code left;
    if (removed > before) fs::remove(users->path(), left);
  }
  return removed;
}

void declare_temp_upload_sweep(App& app) {
  const App* self = &app;
  auto sweep = [self] {
    try {
      auto db = self->db->session();
      auto n = remove_stale_temp_uploads(db, chat_attachments_dir(*self));
      if (n)
        platform::util::log_line(platform::util::LogLevel::info,
                                 "[CHAT] Rimossi " + std::to_string(n) + " allegati caricati e mai inviati");
    } catch (const std::exception& e) {
      platform::util::log_line(platform::util::LogLevel::error,
                               std::string("[CHAT] Errore pulizia allegati temporanei: ") + e.what());
    }
  };
  // The daily runs belong to the start-up task that holds them: they stop
  // with the application, before its database closes.
  auto daily = std::make_shared<platform::util::PeriodicTask>(std::chrono::hours(24), sweep);
  app.startup_tasks.push_back({"Pulizia degli allegati chat mai inviati", [sweep, daily] {
                                 (void)daily;
                                 sweep();
                               }});
}

void open_pratica_channel(sql::Session& db, const Pratica& p) {
  const std::string numero = std::to_string(p.numero);
  platform::util::log_line(platform::util::LogLevel::info,
                           "[CHAT] Creazione canale per pratica #" + numero + " (ID: " + std::to_string(p.id) + ")");
  try {
    db.begin_write();
    ChatChannel c;
    c.type = chat_type::pratica;
    c.name = "Pratica #" + numero;
    c.description = "Chat della pratica #" + numero;
    c.pratica_id = p.id;
    c.is_default = false;
    c.created_at = chat_now();
    c.created_by_id = p.creato_da_id;
    chat_channels_table().insert(db, c);
    platform::util::log_line(platform::util::LogLevel::info, "[CHAT] Canale creato con ID " + std::to_string(c.id));
    if (p.creato_da_id) {
      add_channel_member(db, c.id, *p.creato_da_id, chat_role::admin);
      platform::util::log_line(platform::util::LogLevel::info,
                               "[CHAT] Aggiunto creatore (utente ID " + std::to_string(*p.creato_da_id) + ")");
    }
    if (p.responsabile_id && p.responsabile_id != p.creato_da_id) {
      add_channel_member(db, c.id, *p.responsabile_id, chat_role::admin);
      platform::util::log_line(platform::util::LogLevel::info,
                               "[CHAT] Aggiunto responsabile (utente ID " + std::to_string(*p.responsabile_id) + ")");
    }
    db.commit();
    platform::util::log_line(platform::util::LogLevel::info, "[CHAT] OK - Canale chat creato per pratica #" + numero);
  } catch (const std::exception& e) {
    rollback_quietly(db);
    platform::util::log_line(platform::util::LogLevel::error,
                             std::string("[CHAT] ERRORE creazione canale chat: ") + e.what());
  }
}

}  // namespace novatrio::chat
