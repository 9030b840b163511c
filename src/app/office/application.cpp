/*
 * Gathers the tables and upgrades of the listed modules, in list order, and passes them to the
 * functions that assemble the application or prepare a database.
 */
#include "app/office/office.h"

namespace novatrio {

std::vector<platform::sql::TableRef> all_tables() {
  std::vector<platform::sql::TableRef> out;
  for (const auto& m : modules()) out.insert(out.end(), m.tables.begin(), m.tables.end());
  return out;
}

std::unique_ptr<App> build_application(platform::web::Router& router, config::AppSettings settings,
                                       const std::filesystem::path& db_path) {
  return assemble_application(router, std::move(settings), db_path, modules());
}

void init_db(Database& db, const std::filesystem::path& attachments_dir) {
  std::vector<Upgrade> upgrades;
  for (const auto& m : modules())
    if (m.upgrade) upgrades.push_back(m.upgrade);
  // Four arguments select another overload, so this is not a recursive call.
  init_db(db, all_tables(), upgrades, attachments_dir);
}

}  // namespace novatrio
