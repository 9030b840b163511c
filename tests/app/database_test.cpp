// The database file taken away from under the running server: every request
// is answered 503 and nothing is acknowledged that would then be lost.
#include <gtest/gtest.h>

#include <functional>

#include "app/database.h"
#include "app_fixture.h"

using apptest::AppFixture;
namespace fs = std::filesystem;

// Each case starts its own application and makes one good request first, so the server is known to
// work before the file changes under it.
TEST(DatabaseFile, RemovedOrReplacedAnswers503AndStoresNothing) {
  // The change is made on disk while the server is running and is not told of it.
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"removed",
       [](const fs::path& db) {
         // On POSIX systems a deleted file lives on for whoever has it open, so a write could
         // succeed and then vanish with the last handle.
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
       }},
      {"replaced",
       [](const fs::path& db) {
         fs::copy_file(db, db.string() + ".copia");
         // The rename puts a different file with the same content at the path, while connections
         // opened earlier still point to the old one.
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
      // A separate pool opens whatever is at the path now, independently of the application's own
      // connections.
      platform::sql::Pool look(db.string());
      auto s = look.session();
      EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM persone"), 0) << k.label;
    }
  }
}
