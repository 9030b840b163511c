// Sessions that take their connection at first use, and writes that give
// up with Busy once another connection held the write lock too long.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "temp_db.h"

namespace sql = platform::sql;
namespace fs = std::filesystem;

class LazySessionTest : public TempDbTest {
 protected:
  // The table the tests use, committed through `pool`.
  static void create_table(sql::Pool& pool) {
    auto s = pool.session();
    s.exec("CREATE TABLE t (v)");
    s.commit();
  }
};

TEST_F(LazySessionTest, TakesAConnectionOnlyWhenUsedAndGivesItBackBetweenSteps) {
  sql::Pool pool(path());
  create_table(pool);
  auto lazy = pool.lazy_session();
  EXPECT_TRUE(lazy);
  EXPECT_FALSE(lazy.connected());
  EXPECT_EQ(pool.stats().in_use, 0u);
  EXPECT_EQ(lazy.scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
  EXPECT_EQ(pool.stats().in_use, 1u);
  // Given back (uncommitted work rolled back), then taken again.
  lazy.exec("INSERT INTO t VALUES (1)");
  lazy.let_go();
  EXPECT_EQ(pool.stats().in_use, 0u);
  EXPECT_EQ(lazy.scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
  lazy.exec("INSERT INTO t VALUES (2)");
  lazy.commit();
  EXPECT_EQ(lazy.scalar<std::int64_t>("SELECT count(*) FROM t"), 1);
  // A session made empty stays empty.
  lazy = sql::Session();
  EXPECT_FALSE(lazy);
  EXPECT_THROW(lazy.exec("SELECT 1"), sql::Error);
  EXPECT_EQ(pool.stats().in_use, 0u);
}

TEST_F(LazySessionTest, AReplacedFileIsNoticedAtTheFirstStatement) {
  sql::Pool pool(path());
  create_table(pool);
  auto lazy = pool.lazy_session();
  fs::path other = path() + ".new";
  {
    sql::Pool elsewhere(other.string());
    create_table(elsewhere);
  }
  fs::rename(other, path());
  EXPECT_THROW(lazy.query("SELECT * FROM t"), sql::Unavailable);
  EXPECT_EQ(pool.stats().in_use, 0u);
}

// Another connection holds the write lock: a write gives up after the busy
// timeout with Busy, leaves nothing behind and goes through once the lock
// is free.
TEST_F(LazySessionTest, AWriteThatMeetsAHeldLockEndsBusyWithinItsTimeout) {
  int reported = 0;
  sql::PoolOptions o;
  o.busy_timeout = std::chrono::milliseconds(300);
  o.on_busy = [&](const sql::Busy&) { ++reported; };
  sql::Pool pool(path(), o);
  create_table(pool);
  struct Case {
    const char* label;
    std::function<void(sql::Session&)> write;
  } cases[] = {
      {"first write", [](sql::Session& s) { s.exec("INSERT INTO t VALUES (1)"); }},
      {"begin_write", [](sql::Session& s) { s.begin_write(); }},
  };
  for (const auto& k : cases) {
    auto holder = pool.session();
    holder.begin_write();
    auto s = pool.lazy_session();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(k.write(s), sql::Busy) << k.label;
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << k.label;
    EXPECT_LT(waited, std::chrono::seconds(3)) << k.label;
    EXPECT_FALSE(s.in_transaction()) << k.label;
    holder.rollback();
    // Tried again: once.
    s.exec("INSERT INTO t VALUES (1)");
    s.commit();
  }
  EXPECT_EQ(reported, 2);
  auto s = pool.session();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM t"), 2);
}
