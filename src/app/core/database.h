#pragma once
// The database module: one SQLite file, one pool for the whole process.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/sql/db.h"
#include "platform/sql/schema.h"
#include "platform/sql/text_index.h"

namespace novatrio {

// The answer (503) when the database file was removed or replaced while the
// server runs.
inline constexpr const char* kDatabaseUnavailable =
    "Il database non è disponibile: il file è stato rimosso o sostituito. Contatta l'amministratore.";
// The answer (503, nothing written) when another operation held the write
// lock for the whole busy timeout.
inline constexpr const char* kDatabaseBusy =
    "Il database è occupato da un'altra operazione: riprova tra qualche secondo.";

class Database {
 public:
  // Creates the file's folder when missing and opens the pool; a write
  // waits up to busy_timeout for another's to end.
  explicit Database(const std::filesystem::path& db_path,
                    std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
  platform::sql::Pool& engine() { return pool_; }
  // A unit of work: rolled back unless committed, returned to the pool on
  // every path. A file removed or replaced since start-up answers 503 here
  // or at the session's first write.
  platform::sql::Session session() { return pool_.session(); }
  // The same, taking its connection at its first statement.
  platform::sql::Session lazy_session() { return pool_.lazy_session(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::sql::Pool pool_;
};

// A module's upgrade of an older database, run once its tables exist.
// `attachments_dir` holds the document folders named after record ids
// (empty: none).
using Upgrade = std::function<void(Database& db, const std::filesystem::path& attachments_dir)>;

// Creates the tables that do not exist, then runs the modules' upgrades;
// otherwise never alters or drops.
void init_db(Database& db, const std::vector<platform::sql::TableRef>& tables,
             const std::vector<Upgrade>& upgrades = {}, const std::filesystem::path& attachments_dir = {});

// A table whose ids name a document folder or an operation-log entry.
struct IdOwner {
  const platform::sql::TableBase& table;
  const char* entita;             // as the log names it; null when never logged
  std::filesystem::path folders;  // empty when its ids name no folder
};
// Ids that must never come back: tables stored before they were declared
// AUTOINCREMENT are rebuilt, their counter set past every id the log or the
// folders still name.
void keep_ids_unique(Database& db, const std::vector<IdOwner>& owners);
// A table stored before it declared a column is rebuilt from its
// declaration: the new column takes its default, every row and key stays,
// and the stored table reads as a fresh database's would.
void add_declared_columns(Database& db, const std::vector<platform::sql::TableRef>& tables);
}  // namespace novatrio
