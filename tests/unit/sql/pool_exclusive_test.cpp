// Replacing the database file under a running pool (exclusive), and the
// consistent copy of a database that writers keep changing (backup_to).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/sql/db.h"
#include "temp_db.h"

namespace sql = platform::sql;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class ExclusiveTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    pool_.emplace(path());
    auto s = pool_->session();
    s.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    s.exec("INSERT INTO t (v) VALUES ('old')");
    s.commit();
  }
  void replace_file(const char* value) {
    fs::path other = dir_ / "other.db";
    {
      sql::Pool p(other.string());
      auto s = p.session();
      s.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
      s.exec("INSERT INTO t (v) VALUES (?)", std::string(value));
      s.commit();
    }
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(path() + suffix);
    fs::rename(other, path());
  }
  static std::int64_t count_in(const std::string& file) {
    sql::Pool p(file);
    return p.session().scalar<std::int64_t>("SELECT count(*) FROM t");
  }
  std::optional<sql::Pool> pool_;
};

TEST_F(ExclusiveTest, WaitsForSessionsInUseHoldsNewOnesBackThenServesTheNewFile) {
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    auto s = pool_->session();
    s.exec("INSERT INTO t (v) VALUES ('in flight')");
    writing = true;
    std::this_thread::sleep_for(150ms);
    s.commit();
  });
  while (!writing) std::this_thread::sleep_for(1ms);

  std::atomic<bool> in_fn{false};
  Clock::time_point fn_end{};
  Clock::time_point late_got{};
  std::string late_saw;
  std::thread late;
  pool_->exclusive(
      [&] {
        // The write under way finished and its connection closed first.
        EXPECT_EQ(count_in(path()), 2);
        EXPECT_EQ(pool_->stats().in_use, 0u);
        EXPECT_EQ(pool_->stats().idle, 0u);
        late = std::thread([&] {
          in_fn = true;
          auto s = pool_->session();  // waits for the replacement
          late_got = Clock::now();
          late_saw = s.scalar<std::string>("SELECT group_concat(v) FROM t");
        });
        while (!in_fn) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        replace_file("new");
        fn_end = Clock::now();
      },
      5s);
  writer.join();
  late.join();
  EXPECT_GE(late_got, fn_end);
  EXPECT_EQ(late_saw, "new");
  // Writes go on against the new file instead of being refused as a stranger's.
  auto s = pool_->session();
  s.exec("INSERT INTO t (v) VALUES ('after')");
  s.commit();
  EXPECT_EQ(s.scalar<std::string>("SELECT group_concat(v) FROM t"), "new,after");
}

TEST_F(ExclusiveTest, GivesUpWhenASessionIsStillHeldAndRunsNothing) {
  auto held = pool_->session();
  bool ran = false;
  auto t0 = Clock::now();
  EXPECT_THROW(pool_->exclusive([&] { ran = true; }, 100ms), sql::PoolTimeout);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(ran);
  // Everything goes on as before, the held session included.
  auto other = pool_->session();
  other.exec("INSERT INTO t (v) VALUES ('x')");
  other.commit();
  EXPECT_EQ(held.scalar<std::int64_t>("SELECT count(*) FROM t"), 2);
}

TEST_F(ExclusiveTest, AfterwardsAMissingFileIsRefusedAndAFailureLeavesThePoolServing) {
  struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(pool_->exclusive([] { throw Failed("no"); }, 1s), Failed);
  EXPECT_EQ(pool_->session().scalar<std::int64_t>("SELECT count(*) FROM t"), 1);

  pool_->exclusive(
      [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path() + suffix);
      },
      1s);
  EXPECT_THROW(pool_->session(), sql::Unavailable);
  EXPECT_FALSE(fs::exists(path()));  // not made again, empty

  // Putting a file back under exclusive makes it the pool's.
  pool_->exclusive([&] { replace_file("back"); }, 1s);
  EXPECT_EQ(pool_->session().scalar<std::string>("SELECT v FROM t"), "back");
}

TEST_F(ExclusiveTest, BackupToCopiesWhatWasCommittedWhileWritersGoOn) {
  // Each transaction writes a batch of 10 rows: a torn copy shows a short batch.
  {
    auto s = pool_->session();
    s.exec("CREATE TABLE b (batch INTEGER, n INTEGER)");
    s.commit();
  }
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> committed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (std::int64_t i = 0; !stop; ++i) {
        auto s = pool_->session();
        for (int n = 0; n < 10; ++n) s.exec("INSERT INTO b VALUES (?, ?)", w * 1'000'000 + i, n);
        s.commit();
        ++committed;
      }
    });
  while (committed < 50) std::this_thread::sleep_for(1ms);
  std::int64_t before = committed;
  fs::path copy = dir_ / "copy.db";
  pool_->session().backup_to(copy.string());
  stop = true;
  for (auto& t : writers) t.join();

  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(copy.string() + suffix)) << suffix;
  sql::Pool look(copy.string());
  auto s = look.session();
  EXPECT_EQ(s.scalar<std::string>("PRAGMA integrity_check"), "ok");
  EXPECT_GE(s.scalar<std::int64_t>("SELECT count(DISTINCT batch) FROM b"), before);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM (SELECT batch FROM b GROUP BY batch HAVING count(*) <> 10)"),
            0);
}

TEST_F(ExclusiveTest, BackupToRefusesATakenNameAndAnOpenTransaction) {
  fs::path taken = dir_ / "taken.db";
  std::ofstream(taken) << "keep me";
  auto s = pool_->session();
  EXPECT_THROW(s.backup_to(taken.string()), sql::Error);
  EXPECT_EQ(fs::file_size(taken), 7u);

  s.exec("INSERT INTO t (v) VALUES ('uncommitted')");
  EXPECT_THROW(s.backup_to((dir_ / "fresh.db").string()), sql::Error);
  EXPECT_FALSE(fs::exists(dir_ / "fresh.db"));
}

}  // namespace
