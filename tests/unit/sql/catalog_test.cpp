// What the stored database reports of itself: tables, columns, key counters
// and its consistency check.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sql/catalog.h"
#include "temp_db.h"

namespace sql = platform::sql;

namespace {

class CatalogTest : public TempDbTest {
protected:
  void SetUp() override {
    TempDbTest::SetUp();
    pool_.emplace(path());
  }
  std::optional<sql::Pool> pool_;
};

TEST_F(CatalogTest, TablesAndColumnsAsStored) {
  auto s = pool_->session();
  s.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, nome TEXT, \"odd name\" TEXT)");
  s.exec("CREATE VIEW v AS SELECT id FROM t");
  s.commit();
  struct Case {
    const char* table;
    bool exists;
    std::vector<std::string> columns;
  } cases[] = {
      {"t", true, {"id", "nome", "odd name"}},
      {"v", false, {"id"}},  // a view is not a table, yet has columns
      {"missing", false, {}},
      {"t'; DROP TABLE t; --", false, {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(sql::has_table(s, k.table), k.exists) << k.table;
    EXPECT_EQ(sql::table_columns(s, k.table), k.columns) << k.table;
  }
  EXPECT_TRUE(sql::has_table(s, "t"));  // the hostile names left it alone
}

TEST_F(CatalogTest, KeyCountersOnlyRise) {
  auto s = pool_->session();
  EXPECT_TRUE(sql::key_counters(s).empty());  // no AUTOINCREMENT table yet
  EXPECT_EQ(sql::key_counter(s, "a"), 0);
  s.exec("CREATE TABLE a (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  s.exec("CREATE TABLE b (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  s.exec("CREATE TABLE plain (id INTEGER PRIMARY KEY, v TEXT)");
  s.exec("INSERT INTO a (id) VALUES (7)");
  s.exec("DELETE FROM a");
  sql::raise_key_counter(s, "a", 5);      // lower: stays at 7
  sql::raise_key_counter(s, "b", 40);     // no counter yet: made
  sql::raise_key_counter(s, "plain", 9);  // no counter to raise
  s.commit();
  using Counters = std::vector<std::pair<std::string, std::int64_t>>;
  auto got = sql::key_counters(s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Counters{{"a", 7}, {"b", 40}}));
  EXPECT_EQ(sql::key_counter(s, "plain"), 0);
  s.exec("INSERT INTO b (v) VALUES ('x')");
  EXPECT_EQ(s.last_insert_id(), 41);
}

TEST_F(CatalogTest, IntegrityProblemsAreEmptyForASoundFile) {
  auto s = pool_->session();
  s.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  s.exec("CREATE INDEX ix_t_v ON t (v)");
  for (int i = 0; i < 50; ++i) s.exec("INSERT INTO t (v) VALUES (?)", "v" + std::to_string(i));
  s.commit();
  EXPECT_TRUE(sql::integrity_problems(s).empty());
  // An index that disagrees with its table is reported.
  s.exec_script("PRAGMA writable_schema = ON");
  s.exec("UPDATE sqlite_master SET sql = 'CREATE INDEX ix_t_v ON t (id)' WHERE name = 'ix_t_v'");
  s.commit();
  s.exec_script("PRAGMA writable_schema = OFF");
  sql::Pool fresh(path());
  auto s2 = fresh.session();
  EXPECT_FALSE(sql::integrity_problems(s2).empty());
}

}  // namespace
