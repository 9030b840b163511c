#include "app/backup_live.h"

#include <iostream>

#include "app/app.h"
#include "app/database.h"

namespace novatrio {

namespace fs = std::filesystem;
namespace sql = platform::sql;

namespace {

// The last transmission counter a database file holds; 0 when it has none.
// An unreadable file (the reason for many a restore) is reported and
// counts as none.
std::int64_t counter_in(const fs::path& file) {
  if (!fs::exists(file)) return 0;
  try {
    sql::PoolOptions o;
    o.pool_size = 0;  // its one connection closes when returned
    o.max_overflow = 1;
    sql::Pool pool(file.string(), o);
    auto s = pool.session();
    if (s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                               std::string("fatturapa_progressivo")) == 0)
      return 0;
    return s.scalar<std::optional<std::int64_t>>("SELECT max(ultimo_progressivo) FROM fatturapa_progressivo")
        .value_or(0);
  } catch (const std::exception& e) {
    std::cout << "[Novatrio] Contatore delle fatture elettroniche non letto dal database attuale: " << e.what()
              << std::endl;
    return 0;
  }
}

// The restored file before anyone else opens it: the missing tables of
// this version, and the transmission counter at least where it was, since
// the exchange system refuses a file name it has already received.
void settle_restored(App& app, std::int64_t counter) {
  try {
    Database restored(app.db->path());
    init_db(restored, all_tables(), app.settings.attachments_dir);
    if (counter > 0) {
      auto s = restored.session();
      s.exec(
          "INSERT INTO fatturapa_progressivo (id, ultimo_progressivo) VALUES (1, ?) "
          "ON CONFLICT(id) DO UPDATE SET ultimo_progressivo = excluded.ultimo_progressivo, "
          "updated_at = CURRENT_TIMESTAMP WHERE excluded.ultimo_progressivo > ultimo_progressivo",
          counter);
      s.commit();
    }
  } catch (const std::exception& e) {
    throw BackupError("File ripristinati, ma il database ripristinato non si apre: " + std::string(e.what()));
  }
}

}  // namespace

LiveDatabase live_database(App& app) {
  LiveDatabase live;
  live.file = app.db->path();
  live.snapshot = [&app](const fs::path& dest) { app.db->session().backup_to(dest.string()); };
  live.exclusive = [&app](const std::function<void()>& swap) {
    bool entered = false;
    try {
      app.db->engine().exclusive(
          [&] {
            entered = true;
            std::int64_t counter = counter_in(app.db->path());
            swap();
            settle_restored(app, counter);
          },
          kRestoreDrainTimeout);
    } catch (const sql::PoolTimeout&) {
      if (entered) throw;
      throw BackupError(
          "Il database è ancora in uso da altre operazioni: ripristino non eseguito. Riprova tra qualche istante.");
    }
  };
  return live;
}

void run_startup_backup(App& app) {
  try {
    const auto& s = app.settings;
    LiveDatabase live = live_database(app);
    fs::path archive = create_backup(s.work_dir, s.backup_max_files, s.backup_max_age_days, &live,
                                     console_backup_progress());
    std::cout << "[Novatrio] Backup automatico creato: " << archive.string() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "[Novatrio] Errore nel backup automatico: " << e.what() << std::endl;
  }
}

}  // namespace novatrio
