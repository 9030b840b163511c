#include "app/backup/backup_live.h"

#include <algorithm>
#include <utility>

#include "app/core/app.h"
#include "app/core/config/locations.h"
#include "app/core/database.h"
#include "platform/sql/rebuild.h"
#include "platform/util/log.h"
#include "platform/sql/catalog.h"

namespace novatrio {

namespace fs = std::filesystem;
namespace sql = platform::sql;

namespace {

// A database file on its own, its one connection closed when returned.
sql::Pool lone_pool(const fs::path& file) {
  sql::PoolOptions o;
  o.pool_size = 0;
  o.max_overflow = 1;
  return sql::Pool(file.string(), o);
}

// What this version needs of an archived database to serve at all: sign-in
// and the two registers. Tables and columns added since are made by the
// start-up's upgrade, so an older archive passes.
struct Needed {
  const char* table;
  std::vector<const char*> columns;
};
const Needed kNeeded[] = {
    {"utenti", {"id", "email", "password_hash", "is_admin"}},
    {"persone", {"id"}},
    {"pratiche", {"id", "numero"}},
};

constexpr int kSqliteCorrupt = 11;  // SQLITE_CORRUPT

// Why the extracted file cannot replace the live database: it does not
// open as SQLite, fails SQLite's own check, or is some other program's.
void check_extracted_database(const fs::path& file) {
  const std::string name = file.filename().string();
  std::optional<sql::Pool> pool;
  std::vector<std::string> problems;
  try {
    pool.emplace(lone_pool(file));
    auto s = pool->session();
    problems = sql::integrity_problems(s);
  } catch (const sql::Error& e) {
    if (e.primary_code() != kSqliteCorrupt)
      throw BackupError(name + " nell'archivio non è un database leggibile (" + e.what() + ")");
    problems = {e.what()};
  } catch (const std::exception& e) {
    throw BackupError(name + " nell'archivio non è un database leggibile (" + e.what() + ")");
  }
  if (!problems.empty())
    throw BackupError("il database " + name + " nell'archivio è danneggiato (" + problems.front() + ")");
  auto s = pool->session();
  for (const auto& n : kNeeded) {
    const std::vector<std::string> stored = sql::table_columns(s, n.table);
    const std::string not_ours = name + " nell'archivio non è un database di Novatrio (";
    if (stored.empty()) throw BackupError(not_ours + "manca la tabella " + n.table + ")");
    for (const char* c : n.columns)
      if (std::find(stored.begin(), stored.end(), c) == stored.end())
        throw BackupError(not_ours + "la tabella " + n.table + " non ha la colonna " + c + ")");
  }
}

// What the replaced database hands on to the restored one: the last
// transmission counter, since the exchange system refuses a file name it
// has already received, and the id counters of the AUTOINCREMENT tables,
// since ids of the replaced records may still be named outside the
// database (links, tokens, documents sent).
struct Floors {
  std::int64_t counter = 0;
  std::vector<std::pair<std::string, std::int64_t>> sequences;
};

// An unreadable file (the reason for many a restore) is reported and hands
// on nothing.
Floors floors_in(const fs::path& file) {
  Floors f;
  if (!fs::exists(file)) return f;
  try {
    sql::Pool pool = lone_pool(file);
    auto s = pool.session();
    if (sql::has_table(s, "fatturapa_progressivo"))
      f.counter = s.scalar<std::optional<std::int64_t>>("SELECT max(ultimo_progressivo) FROM fatturapa_progressivo")
                      .value_or(0);
    f.sequences = sql::key_counters(s);
  } catch (const std::exception& e) {
    platform::util::log_line(platform::util::LogLevel::warning,
                             std::string("[Novatrio] Contatori non letti dal database attuale: ") + e.what());
  }
  return f;
}

// The restored file before anyone else opens it: the missing tables of
// this version, and the counters at least where the replaced file had them.
void settle_restored(App& app, const Floors& floors) {
  try {
    Database restored(app.db->path());
    init_db(restored, app.tables, app.upgrades, app.settings.attachments_dir);
    auto s = restored.session();
    // The stored row by its table's name: beside excluded, a bare column is
    // ambiguous to some engines.
    if (floors.counter > 0)
      s.exec(
          "INSERT INTO fatturapa_progressivo (id, ultimo_progressivo) VALUES (1, ?) "
          "ON CONFLICT(id) DO UPDATE SET ultimo_progressivo = excluded.ultimo_progressivo, "
          "updated_at = CURRENT_TIMESTAMP WHERE excluded.ultimo_progressivo > fatturapa_progressivo.ultimo_progressivo",
          floors.counter);
    for (const auto& [table, seq] : floors.sequences) sql::raise_key_counter(s, table, seq);
    s.commit();
  } catch (const std::exception& e) {
    throw BackupError("Il database ripristinato non si apre: " + std::string(e.what()));
  }
}

}  // namespace

LiveDatabase live_database(App& app) {
  LiveDatabase live;
  live.file = app.db->path();
  live.snapshot = [&app](const fs::path& dest) { app.db->session().backup_to(dest.string()); };
  live.check = check_extracted_database;
  live.carry_over = [&app]() -> std::function<void()> {
    Floors floors = floors_in(app.db->path());
    return [&app, floors = std::move(floors)] { settle_restored(app, floors); };
  };
  live.exclusive = [&app](const std::function<void()>& swap) {
    bool entered = false;
    try {
      app.db->engine().exclusive(
          [&] {
            entered = true;
            swap();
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

void restore_in_place(App& app, const std::string& filename) {
  LiveDatabase live = live_database(app);
  effective_restore_backup_file(app.settings.work_dir, filename, &live);
  for (const auto& hook : app.restore_completed_hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      platform::util::log_line(platform::util::LogLevel::error,
                               std::string("[Novatrio] Dopo il ripristino: ") + e.what());
    }
  }
}

void run_startup_backup(App& app) {
  try {
    const auto& s = app.settings;
    LiveDatabase live = live_database(app);
    fs::path archive = create_backup(s.work_dir, s.backup_max_files, s.backup_max_age_days, &live,
                                     console_backup_progress());
    platform::util::log_line(platform::util::LogLevel::info,
                             "[Novatrio] Backup automatico creato: " + archive.string());
  } catch (const std::exception& e) {
    platform::util::log_line(platform::util::LogLevel::error,
                             std::string("[Novatrio] Errore nel backup automatico: ") + e.what());
  }
}

config::StartupConfig recover_and_load_startup_config() {
  recover_work_folder(config::install_dir());
  config::StartupConfig cfg = config::load_startup_config();
  recover_work_folder(cfg.settings.work_dir);
  return cfg;
}

}  // namespace novatrio
