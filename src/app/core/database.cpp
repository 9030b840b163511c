#include "app/core/database.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "app/core/models.h"
#include "app/core/module.h"
#include "app/core/private_files.h"
#include "platform/sql/catalog.h"
#include "platform/sql/rebuild.h"
#include "platform/sql/text_index.h"
#include "platform/util/fold.h"
#include "platform/util/log.h"
#include "platform/web/error.h"

namespace novatrio {

namespace {
std::filesystem::path prepared(const std::filesystem::path& p) {
  if (p.has_parent_path()) create_private_directories(p.parent_path());
  return p;
}

// A database file removed or replaced while the server runs must not
// swallow writes that are then lost: every request answers 503 instead,
// and the console says why.
// A write that waited out the busy timeout did nothing: the request is
// refused as busy (a form comes back with what was typed) and may be sent
// again.
platform::sql::PoolOptions pool_options(std::chrono::milliseconds busy_timeout) {
  platform::sql::PoolOptions o;
  o.busy_timeout = busy_timeout;
  o.on_unavailable = [](const platform::sql::Unavailable& e) {
    platform::util::log_error("❌ " + std::string(kDatabaseUnavailable) + " (" + e.what() + ")");
    throw platform::web::HttpError(503, kDatabaseUnavailable);
  };
  o.on_busy = [](const platform::sql::Busy& e) {
    platform::util::log_warning(e.what());
    throw platform::web::HttpError(503, kDatabaseBusy, {{"Retry-After", "5"}});
  };
  // Searches compare folded text: "nicolo" finds "Nicolò".
  o.text_functions.emplace_back("novatrio_fold", [](std::string_view s) { return platform::util::fold_for_search(s); });
  return o;
}
}  // namespace

Database::Database(const std::filesystem::path& db_path, std::chrono::milliseconds busy_timeout)
    : path_(prepared(db_path)), pool_(path_.string(), pool_options(busy_timeout)) {}

namespace {

namespace fs = std::filesystem;

// The highest all-digit folder name directly in dir (0 when none).
std::int64_t highest_numbered_folder(const fs::path& dir) {
  std::int64_t top = 0;
  std::error_code ec;
  if (dir.empty()) return 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::int64_t n = 0;
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (err == std::errc() && p == name.data() + name.size() && !name.empty() && name[0] != '-')
      top = std::max(top, n);
  }
  return top;
}

}  // namespace

void keep_ids_unique(Database& db, const std::vector<IdOwner>& owners) {
  auto s = db.session();
  for (const auto& o : owners) {
    if (!platform::sql::lacks_autoincrement(s, o.table)) continue;
    std::int64_t floor = highest_numbered_folder(o.folders);
    if (o.entita)
      floor = std::max(floor, s.scalar<std::optional<std::int64_t>>(
                                   "SELECT max(entita_id) FROM log_operazioni WHERE entita = ?", o.entita)
                                  .value_or(0));
    platform::sql::rebuild_table(s, o.table, floor);
    platform::util::log_line(platform::util::LogLevel::info, "[MIGRATION] " + std::string(o.table.name()) +
                                                                 ": identificativi mai riutilizzati (AUTOINCREMENT)");
  }
}

void add_declared_columns(Database& db, const std::vector<platform::sql::TableRef>& tables) {
  auto s = db.session();
  for (const platform::sql::TableBase& t : tables) {
    std::set<std::string> stored;
    for (auto& c : platform::sql::table_columns(s, t.name())) stored.insert(std::move(c));
    if (stored.empty()) continue;
    std::vector<std::string> added;
    for (const auto& c : t.columns())
      if (!stored.contains(c.name)) added.push_back(c.name);
    if (added.empty()) continue;
    // The counter of an AUTOINCREMENT table stays where it was: ids of rows
    // deleted at the top are not handed out again.
    const std::int64_t floor = platform::sql::key_counter(s, t.name());
    platform::sql::rebuild_table(s, t, floor);
    std::string names;
    for (const auto& n : added) names += (names.empty() ? "" : ", ") + n;
    platform::util::log_line(platform::util::LogLevel::info,
                             "[MIGRATION] " + std::string(t.name()) + ": nuove colonne " + names);
  }
}

void init_db(Database& db, const std::vector<platform::sql::TableRef>& tables, const std::vector<Upgrade>& upgrades,
             const fs::path& attachments_dir) {
  platform::sql::init_db(db.engine(), tables);
  for (const auto& upgrade : upgrades) upgrade(db, attachments_dir);
}

}  // namespace novatrio
