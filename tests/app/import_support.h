#pragma once
// What the import tests share: uploading a file to an import route and
// counting what the database then holds.
#include <filesystem>
#include <string>

#include "app_fixture.h"

namespace import_test {

inline testkit::Reply upload(testkit::Client& c, const std::string& route, const std::string& data,
                             const std::string& filename = "export.xml") {
  return c.post_multipart(route, {}, {{"file", filename, "text/xml", data}});
}

inline std::int64_t count(apptest::AppFixture& f, const std::string& sql) {
  auto db = f.db();
  return db.scalar<std::int64_t>(sql);
}

// Rows of every table an import writes.
inline std::int64_t stored_rows(apptest::AppFixture& f) {
  return count(f,
               "SELECT (SELECT COUNT(*) FROM persone) + (SELECT COUNT(*) FROM pratiche) + "
               "(SELECT COUNT(*) FROM pratica_clienti) + (SELECT COUNT(*) FROM pratica_controparti) + "
               "(SELECT COUNT(*) FROM documenti_onorari) + (SELECT COUNT(*) FROM log_operazioni)");
}

// Makes the next insert into `table` fail once `condition` holds for the new
// row: a database failure in the middle of an import.
inline void fail_inserts(apptest::AppFixture& f, const std::string& table, const std::string& condition) {
  auto db = f.db();
  db.exec("CREATE TRIGGER fail_import BEFORE INSERT ON " + table + " WHEN " + condition +
          " BEGIN SELECT RAISE(ABORT, 'guasto simulato'); END");
  db.commit();
}

inline std::filesystem::path attacks_dir() { return testkit::fixtures_dir() / "xml-attacks"; }

}  // namespace import_test
