// The pool and its file: a file removed or replaced under it is refused
// instead of written blind; connections spoiled by a read-only or broken
// file are not kept.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/sql/db.h"
#include "temp_db.h"

namespace sql = platform::sql;
namespace fs = std::filesystem;

namespace {

class PoolFileTest : public TempDbTest {};

void make_db(const fs::path& p, const char* table) {
  sql::Pool other(p.string());
  auto s = other.session();
  s.exec(std::string("CREATE TABLE ") + table + " (v)");
  s.commit();
}

TEST_F(PoolFileTest, RemovedOrReplacedFileIsRefusedAndNeverWrittenBlind) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;
    bool file_left;
  } cases[] = {
      {"removed",
       [](const fs::path& p) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
       },
       false},
      {"replaced",
       [](const fs::path& p) {
         // As a restore would: another file and no journal of the old one.
         fs::path other = p.string() + ".new";
         make_db(other, "altra");
         fs::rename(other, p);
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(p.string() + suffix);
       },
       true},
  };
  for (const auto& k : cases) {
    fs::path file = dir_ / (std::string(k.label) + ".db");
    int reported = 0;
    sql::PoolOptions o;
    o.on_unavailable = [&](const sql::Unavailable&) { ++reported; };
    sql::Pool pool(file.string(), o);
    {
      auto s = pool.session();
      s.exec("CREATE TABLE t (v)");
      s.commit();
    }
    auto held = pool.session();  // handed out before the change
    k.change(file);

    EXPECT_THROW(pool.session(), sql::Unavailable) << k.label;
    EXPECT_THROW(held.exec("INSERT INTO t VALUES (1)"), sql::Unavailable) << k.label;  // its first write
    EXPECT_FALSE(held.in_transaction()) << k.label;
    EXPECT_EQ(reported, 2) << k.label;
    EXPECT_EQ(fs::exists(file), k.file_left) << k.label;  // a removed file is not made again, empty
    held = sql::Session();
    EXPECT_EQ(pool.stats().in_use, 0u) << k.label;

    // Taking the new file on purpose (as a restore does).
    pool.dispose();
    auto s = pool.session();
    EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = 'altra'"), k.file_left ? 1 : 0)
        << k.label;
    s.exec("CREATE TABLE IF NOT EXISTS t (v)");
    s.exec("INSERT INTO t VALUES (1)");
    s.commit();
  }
}

TEST_F(PoolFileTest, TheCallerMayAnswerWithItsOwnError) {
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  sql::PoolOptions o;
  o.on_unavailable = [](const sql::Unavailable& e) { throw Refused(e.what()); };
  sql::Pool pool(path(), o);
  auto held = pool.session();
  held.exec("CREATE TABLE t (v)");
  held.commit();
  fs::remove(path());
  EXPECT_THROW(pool.session(), Refused);
  EXPECT_THROW(held.exec("INSERT INTO t VALUES (1)"), Refused);
  EXPECT_EQ(pool.stats().in_use, 1u);  // only the held one: no slot lost
}

TEST_F(PoolFileTest, ConnectionsThatMetAReadOnlyFileAreNotPooled) {
  sql::Pool pool(path());
  {
    auto s = pool.session();
    s.exec("CREATE TABLE t (v)");
    s.commit();
  }
  std::uint64_t spoiled = 0;
  {
    auto s = pool.session();
    spoiled = s.connection_id();
    s.exec_script("PRAGMA query_only=ON");  // every write now fails as on a read-only file
    try {
      s.exec("INSERT INTO t VALUES (1)");
      ADD_FAILURE() << "the write went through";
    } catch (const sql::Error& e) {
      EXPECT_EQ(e.primary_code(), 8);  // SQLITE_READONLY
    }
  }
  auto s = pool.session();
  EXPECT_NE(s.connection_id(), spoiled);
  s.exec("INSERT INTO t VALUES (1)");
  s.commit();
  s = sql::Session();
  EXPECT_EQ(pool.stats().idle, 1u);

  // The same with real file permissions, which do not bind the superuser.
  if (geteuid() == 0) return;
  sql::Pool late((dir_ / "late.db").string());
  make_db(dir_ / "late.db", "t");
  ASSERT_EQ(chmod((dir_ / "late.db").c_str(), 0400), 0);
  {
    auto r = late.session();  // SQLite falls back to a read-only connection
    EXPECT_THROW(r.exec("INSERT INTO t VALUES (1)"), sql::Error);
  }
  ASSERT_EQ(chmod((dir_ / "late.db").c_str(), 0600), 0);
  auto w = late.session();
  w.exec("INSERT INTO t VALUES (1)");
  w.commit();
}

}  // namespace
