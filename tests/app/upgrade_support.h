#pragma once
// Databases as an older version left them, for the tests of the upgrade.
#include <string>

#include "app/core/database.h"
#include "app/office/office.h"

namespace apptest {

// Makes `db` current, runs `older` on it (dropping what the older version
// lacked, adding its rows), then opens it again as this version does, so
// that the upgrade runs on what `older` left.
inline void upgrade_from(novatrio::Database& db, const std::string& older) {
  novatrio::init_db(db);
  {
    auto s = db.session();
    s.exec_script(older);
  }
  novatrio::init_db(db);
}

}  // namespace apptest
