// The engine-specific forms: what a statement written with them reads back.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/sql/dialect.h"
#include "temp_db.h"

namespace sql = platform::sql;

namespace {

class DialectTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    pool_.emplace(path());
  }
  sql::Session session() { return pool_->session(); }
  std::optional<sql::Pool> pool_;
};

TEST_F(DialectTest, AListReadsBackEveryValueAsBound) {
  const std::vector<std::string> texts = {
      "plain", "", "quo\"te", "back\\slash", "\\\"", "\"]", "new\nline\ttab",
      "\x1f", "è ü 漢", "', 1); DROP TABLE x; --",
  };
  auto s = session();
  std::vector<std::string> got;
  for (const auto& r : s.query("SELECT value FROM " + sql::list_rows() + " ORDER BY rowid", sql::List(texts)))
    got.push_back(r.get<std::string>(0));
  EXPECT_EQ(got, texts);

  const std::vector<std::int64_t> ints = {0, -1, 42, INT64_MAX, INT64_MIN};
  std::vector<std::int64_t> back;
  for (const auto& r : s.query("SELECT value FROM " + sql::list_rows(), sql::List(ints)))
    back.push_back(r.get<std::int64_t>(0));
  EXPECT_EQ(back, ints);
}

TEST_F(DialectTest, InListFiltersInOneStatementHoweverLong) {
  auto s = session();
  s.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, code TEXT)");
  for (int i = 1; i <= 20000; ++i) s.exec("INSERT INTO t (id, code) VALUES (?, ?)", i, "c" + std::to_string(i));
  s.commit();
  struct Case {
    const char* what;
    sql::List list;
    std::int64_t want;
  } cases[] = {
      {"empty", sql::List(), 0},
      {"some", sql::List(std::vector<int>{3, 5, 5, 999999}), 2},
      {"thousands", sql::List(std::set<std::int64_t>{}), 0},
  };
  for (int i = 1; i <= 20000; i += 2) cases[2].list.add(i);
  cases[2].want = 10000;
  for (const auto& k : cases)
    EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM t WHERE " + sql::in_list("id"), k.list), k.want)
        << k.what;
  // Text values match text columns exactly, not by their numeric look.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM t WHERE " + sql::in_list("code"),
                                   sql::List(std::vector<std::string>{"c7", "C8", "7"})),
            1);
}

}  // namespace
