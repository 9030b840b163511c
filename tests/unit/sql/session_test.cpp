// Transactions, the pool's bounds and lifetimes, concurrent writers.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/sql/db.h"
#include "temp_db.h"

namespace sql = platform::sql;
using namespace std::chrono_literals;

namespace {

class SessionTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    auto s = pool().session();
    s.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    s.commit();
  }
  sql::Pool& pool(sql::PoolOptions o = {}) {
    if (!pool_) pool_.emplace(path(), o);
    return *pool_;
  }
  std::int64_t count() {
    auto s = pool_->session();
    return s.scalar<std::int64_t>("SELECT count(*) FROM t");
  }
  std::optional<sql::Pool> pool_;
};

TEST_F(SessionTest, NewConnectionsCarryThePragmas) {
  auto s = pool_->session();
  EXPECT_EQ(s.scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(s.scalar<int>("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(s.scalar<int>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(s.scalar<int>("PRAGMA busy_timeout"), 5000);  // a request waits seconds, not half a minute
}

TEST_F(SessionTest, FirstWriteOpensTheTransactionCommitEndsIt) {
  auto s = pool_->session();
  s.query("SELECT * FROM t");
  EXPECT_FALSE(s.in_transaction());  // reads alone stay in autocommit

  s.exec("INSERT INTO t (v) VALUES (?)", "a");
  EXPECT_TRUE(s.in_transaction());
  EXPECT_EQ(count(), 0);  // another connection does not see it yet, and is not blocked
  s.query("SELECT * FROM t");
  EXPECT_TRUE(s.in_transaction());
  s.commit();
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(count(), 1);

  // The session goes on: the next write opens a new transaction.
  s.exec("INSERT INTO t (v) VALUES (?)", "b");
  EXPECT_TRUE(s.in_transaction());
  s.rollback();
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(count(), 1);

  s.begin_write();
  EXPECT_TRUE(s.in_transaction());
  s.exec("INSERT INTO t (v) VALUES (?)", "c");
  s.commit();
  EXPECT_EQ(count(), 2);
  s.commit();  // nothing open: harmless
}

// A write transaction holds the write lock from its start; a read
// transaction holds only its snapshot.
TEST_F(SessionTest, WriteAndReadTransactionsNameTheirLocks) {
  sql::PoolOptions quick;
  quick.busy_timeout = 50ms;
  sql::Pool other(path(), quick);
  auto writer = pool_->session();
  writer.begin_write();
  EXPECT_TRUE(writer.in_transaction());
  writer.begin_write();  // already open: harmless
  {
    auto s = other.session();
    try {
      s.exec("INSERT INTO t (v) VALUES ('blocked')");
      ADD_FAILURE() << "a second writer got in";
    } catch (const sql::Error& e) {
      EXPECT_TRUE(e.is_busy()) << e.what();
    }
  }
  writer.rollback();

  auto reader = pool_->session();
  reader.begin_read();
  EXPECT_TRUE(reader.in_transaction());
  EXPECT_EQ(reader.scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
  {
    auto s = other.session();
    s.exec("INSERT INTO t (v) VALUES ('later')");
    s.commit();  // not blocked by the reader
  }
  EXPECT_EQ(reader.scalar<std::int64_t>("SELECT count(*) FROM t"), 0);  // its snapshot
  reader.rollback();
  EXPECT_EQ(reader.scalar<std::int64_t>("SELECT count(*) FROM t"), 1);
}

TEST_F(SessionTest, UncommittedWorkIsRolledBackOnScopeExitAndException) {
  {
    auto s = pool_->session();
    s.exec("INSERT INTO t (v) VALUES ('lost')");
  }
  EXPECT_EQ(count(), 0);

  std::uint64_t conn_id = 0;
  try {
    auto s = pool_->session();
    conn_id = s.connection_id();
    s.exec("INSERT INTO t (v) VALUES ('lost too')");
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  auto st = pool_->stats();
  EXPECT_EQ(st.in_use, 0u);
  EXPECT_EQ(st.idle, 1u);
  EXPECT_EQ(count(), 0);
  auto s = pool_->session();
  EXPECT_EQ(s.connection_id(), conn_id);  // the same connection came back, clean
  EXPECT_FALSE(s.in_transaction());
}

TEST_F(SessionTest, TransactionRolledBackBySqliteBlocksUntilAcknowledged) {
  auto s = pool_->session();
  s.exec("CREATE TRIGGER veto BEFORE INSERT ON t WHEN NEW.v = 'veto' BEGIN SELECT RAISE(ROLLBACK, 'vetoed'); END");
  s.commit();
  s.exec("INSERT INTO t (v) VALUES ('first')");
  EXPECT_THROW(s.exec("INSERT INTO t (v) VALUES ('veto')"), sql::Error);
  // 'first' is gone with the transaction: a later write must not commit alone.
  EXPECT_THROW(s.exec("INSERT INTO t (v) VALUES ('after')"), sql::Error);
  EXPECT_THROW(s.commit(), sql::Error);
  s.rollback();
  s.exec("INSERT INTO t (v) VALUES ('again')");
  s.commit();
  EXPECT_EQ(s.scalar<std::string>("SELECT group_concat(v) FROM t"), "again");
}

TEST_F(SessionTest, MovedSessionsHandOverTheirConnection) {
  auto a = pool_->session();
  a.exec("INSERT INTO t (v) VALUES ('moved')");
  sql::Session b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_THROW(a.exec("SELECT 1"), sql::Error);
  b.commit();
  EXPECT_EQ(pool_->stats().in_use, 1u);
  b = pool_->session();  // assigning releases the old connection
  EXPECT_EQ(pool_->stats().in_use, 1u);
  EXPECT_EQ(count(), 1);
}

TEST_F(SessionTest, ManyConcurrentWritersNeverSeeLocked) {
  constexpr int kThreads = 32, kSessions = 25;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSessions; ++i) {
        try {
          auto s = pool_->session();
          auto before = s.scalar<std::int64_t>("SELECT count(*) FROM t");
          s.exec("INSERT INTO t (v) VALUES (?)", std::to_string(t) + ":" + std::to_string(before));
          s.commit();
        } catch (const std::exception& e) {
          ++failures;
          std::lock_guard lk(mu);
          if (first_error.empty()) first_error = e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(count(), kThreads * kSessions);
  auto st = pool_->stats();
  EXPECT_LE(st.opened, 50u);
  EXPECT_LE(st.idle, 20u);
  EXPECT_EQ(st.in_use, 0u);
}

class BoundedPoolTest : public TempDbTest {};

TEST_F(BoundedPoolTest, FreshFileOpenedByManyThreadsAtOnce) {
  // Every thread's first connection races to switch the new file to WAL.
  sql::Pool pool(path());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t)
    threads.emplace_back([&] {
      try {
        auto s = pool.session();
        s.exec("CREATE TABLE IF NOT EXISTS x (a)");
        s.exec("INSERT INTO x VALUES (1)");
        s.commit();
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool.session().scalar<int>("SELECT count(*) FROM x"), 32);
}

TEST_F(BoundedPoolTest, CallerBeyondTheLimitWaitsThenTimesOut) {
  sql::PoolOptions o;
  o.pool_size = 1;
  o.max_overflow = 1;
  o.acquire_timeout = 150ms;
  sql::Pool pool(path(), o);
  auto a = pool.session();
  auto b = pool.session();

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(pool.session(), sql::PoolTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);

  // A waiter is served as soon as a connection comes back.
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    a = sql::Session();
  });
  auto c = pool.session();
  releaser.join();
  EXPECT_TRUE(c);
  EXPECT_EQ(pool.stats().in_use, 2u);
}

TEST_F(BoundedPoolTest, OverflowConnectionsCloseWhenReturned) {
  sql::PoolOptions o;
  o.pool_size = 2;
  o.max_overflow = 3;
  sql::Pool pool(path(), o);
  {
    std::vector<sql::Session> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.session());
    EXPECT_EQ(pool.stats().opened, 5u);
  }
  auto st = pool.stats();
  EXPECT_EQ(st.idle, 2u);
  EXPECT_EQ(st.closed, 3u);
}

TEST_F(BoundedPoolTest, OldConnectionsAreReplaced) {
  sql::PoolOptions o;
  // Wide enough that a loaded machine still hands the young one back in time.
  o.recycle = 1500ms;
  sql::Pool pool(path(), o);
  std::uint64_t first = pool.session().connection_id();
  EXPECT_EQ(pool.session().connection_id(), first);  // young: reused
  std::this_thread::sleep_for(1700ms);
  EXPECT_NE(pool.session().connection_id(), first);
  auto st = pool.stats();
  EXPECT_EQ(st.opened, 2u);
  EXPECT_EQ(st.closed, 1u);
}

TEST_F(BoundedPoolTest, DisposeClosesIdleNowAndBusyOnReturn) {
  sql::Pool pool(path());
  auto busy = pool.session();
  { auto other = pool.session(); other.exec("CREATE TABLE t (x)"); other.exec("INSERT INTO t VALUES (1)"); other.commit(); }
  ASSERT_EQ(pool.stats().idle, 1u);

  pool.dispose();
  auto st = pool.stats();
  EXPECT_EQ(st.idle, 0u);
  EXPECT_EQ(st.closed, 1u);

  std::uint64_t old_id = busy.connection_id();
  busy = sql::Session();
  st = pool.stats();
  EXPECT_EQ(st.idle, 0u);  // closed, not pooled
  EXPECT_EQ(st.closed, 2u);

  auto fresh = pool.session();  // the pool goes on with new connections
  EXPECT_NE(fresh.connection_id(), old_id);
  EXPECT_EQ(fresh.scalar<int>("SELECT x FROM t"), 1);
  fresh = sql::Session();
  EXPECT_EQ(pool.stats().idle, 1u);
}

TEST_F(BoundedPoolTest, SessionMayOutliveThePool) {
  std::optional<sql::Pool> pool(std::in_place, path());
  auto s = pool->session();
  pool.reset();
  s.exec("CREATE TABLE t (x)");
  s.commit();
  EXPECT_EQ(s.scalar<int>("SELECT count(*) FROM t"), 0);
}

TEST_F(BoundedPoolTest, UnopenableFileIsAnError) {
  sql::Pool pool((dir_ / "missing" / "x.db").string());
  EXPECT_THROW(pool.session(), sql::Error);
  EXPECT_EQ(pool.stats().in_use, 0u);  // the slot is given back
}

}  // namespace
