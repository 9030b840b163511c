#pragma once
// The database module: one SQLite file, one pool for the whole process.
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

class Database {
 public:
  // Creates the file's folder when missing and opens the pool.
  explicit Database(const std::filesystem::path& db_path);
  platform::sql::Pool& engine() { return pool_; }
  // A unit of work: rolled back unless committed, returned to the pool on
  // every path. A file removed or replaced since start-up answers 503 here
  // or at the session's first write.
  platform::sql::Session session() { return pool_.session(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::sql::Pool pool_;
};

// The trigram side table that narrows the people searches.
const platform::sql::TrigramIndex& persone_search_index();
// Creates the tables that do not exist, then rebuilds the tables of an older
// database whose ids must never be handed out twice, and those stored
// without a column they now declare (see database.cpp); otherwise never
// alters or drops. `attachments_dir` holds the document
// folders named after those ids (empty: none).
void init_db(Database& db, const std::vector<platform::sql::TableRef>& tables,
             const std::filesystem::path& attachments_dir = {});
}  // namespace novatrio
