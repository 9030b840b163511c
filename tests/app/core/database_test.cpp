// The database file taken away from under the running server: every request
// is answered 503 and nothing is acknowledged that would then be lost.
#include <gtest/gtest.h>

#include <functional>

#include "app/core/database.h"
#include "app_fixture.h"

using apptest::AppFixture;
namespace fs = std::filesystem;

TEST(DatabaseFile, RemovedOrReplacedAnswers503AndStoresNothing) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"removed",
       [](const fs::path& db) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
       }},
      {"replaced",
       [](const fs::path& db) {
         fs::copy_file(db, db.string() + ".copia");
         fs::rename(db.string() + ".copia", db);
       }},
  };
  for (const auto& k : cases) {
    AppFixture f;
    auto c = f.signed_in();
    fs::path db = f.app->db->path();
    ASSERT_EQ(c.get("/persone").status, 200) << k.label;
    k.change(db);
    for (const auto& r : {c.get("/persone"), c.post_form("/persone/new", {{"cognome", "Perso"}})}) {
      EXPECT_EQ(r.status, 503) << k.label;
      EXPECT_EQ(r.json(), platform::Json({{"detail", novatrio::kDatabaseUnavailable}})) << k.label;
    }
    EXPECT_EQ(fs::exists(db), std::string(k.label) == "replaced") << k.label;  // not made again, empty
    // What is on disk now never received the refused person.
    if (fs::exists(db)) {
      platform::sql::Pool look(db.string());
      auto s = look.session();
      EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM persone"), 0) << k.label;
    }
  }
}

TEST(DatabaseFile, FileJournalsAndFolderAreTheOwnersOnly) {
  testkit::TempDir tmp;
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
  auto write_something = [](novatrio::Database& db) {
    auto s = db.session();
    s.exec("CREATE TABLE IF NOT EXISTS t (v)");
    s.exec("INSERT INTO t VALUES (1)");
    s.commit();
  };
  fs::path fresh = tmp.path() / "dati" / "novatrio.db";
  {
    novatrio::Database db(fresh);
    write_something(db);
    EXPECT_EQ(mode(fresh.parent_path()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(fresh.string() + suffix), 0600u) << suffix;
  }
  // A file an older version left readable by everyone is closed up.
  fs::path old = tmp.path() / "vecchio.db";
  {
    platform::sql::Pool before(old.string());
    auto s = before.session();
    s.exec("CREATE TABLE t (v)");
    s.commit();
  }
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  novatrio::Database db(old);
  write_something(db);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(old.string() + suffix), 0600u) << suffix;
}
