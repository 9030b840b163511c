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
      "plain",          "",
      "quo\"te",        "back\\slash",
      "\\\"",           "\"]",
      "new\nline\ttab", "\x1f",
      "è ü 漢",         "', 1); DROP TABLE x; --",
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
    EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM t WHERE " + sql::in_list("id"), k.list), k.want) << k.what;
  // Text values match text columns exactly, not by their numeric look.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM t WHERE " + sql::in_list("code"),
                                   sql::List(std::vector<std::string>{"c7", "C8", "7"})),
            1);
}

TEST_F(DialectTest, CaselessOrdersAndComparesAsciiFolded) {
  auto s = session();
  s.exec("CREATE TABLE p (id INTEGER PRIMARY KEY, nome TEXT)");
  for (const char* n : {"bianchi", "Rossi", "ABATE", "rossi", "Èrcole", "zeta"})
    s.exec("INSERT INTO p (nome) VALUES (?)", n);
  s.commit();
  std::vector<std::string> order;
  for (const auto& r : s.query("SELECT nome FROM p ORDER BY " + sql::ascii_caseless("nome") + ", id"))
    order.push_back(r.get<std::string>(0));
  // Letters beyond ASCII are not folded: È sorts after every ASCII letter.
  EXPECT_EQ(order, (std::vector<std::string>{"ABATE", "bianchi", "Rossi", "rossi", "zeta", "Èrcole"}));
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM p WHERE " + sql::ascii_caseless("nome") + " = 'ROSSI'"), 2);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM p WHERE " + sql::ascii_caseless("nome") + " = 'èrcole'"), 0);
}

TEST_F(DialectTest, ContainsTextIsLiteralOverAnyColumn) {
  auto s = session();
  s.exec("CREATE TABLE c (id INTEGER PRIMARY KEY, v)");
  s.exec("INSERT INTO c (id, v) VALUES (1, 'Rossi_%'), (2, 12345), (3, 'rossi'), (4, NULL)");
  s.commit();
  struct Case {
    const char* text;
    std::string ids;
  } cases[] = {{"Rossi", "1"}, {"_%", "1"}, {"%", "1"}, {"234", "2"}, {"ross", "3"}, {"", "1,2,3"}};
  for (const auto& k : cases)
    EXPECT_EQ(s.scalar<std::optional<std::string>>(
                   "SELECT group_concat(id) FROM (SELECT id FROM c WHERE " + sql::contains_text("v") + " ORDER BY id)",
                   k.text)
                  .value_or(""),
              k.ids)
        << k.text;
}

TEST_F(DialectTest, LikeCaselessFoldsAsciiAndEscapesOnRequest) {
  auto s = session();
  s.exec("CREATE TABLE n (id INTEGER PRIMARY KEY, v TEXT)");
  s.exec("INSERT INTO n (id, v) VALUES (1, 'Rossi'), (2, '50%_off'), (3, 'ÈRCOLE'), (4, '50x1off')");
  s.commit();
  struct Case {
    const char* pattern;
    bool escaped;
    std::string ids;
  } cases[] = {
      {"%ROSS%", false, "1"},
      {"%50%_%", false, "2,4"},
      {"%50\\%\\_%", true, "2"},
      {"%èrcole%", false, ""},  // only ASCII letters fold
      {"%\\%", false, ""},      // without escaping, a backslash is a character
  };
  for (const auto& k : cases)
    EXPECT_EQ(s.scalar<std::optional<std::string>>("SELECT group_concat(id) FROM (SELECT id FROM n WHERE " +
                                                       sql::like_caseless("v", k.escaped) + " ORDER BY id)",
                                                   k.pattern)
                  .value_or(""),
              k.ids)
        << k.pattern;
}

// The literals and conditions agree with what a bound bool stores.
TEST_F(DialectTest, BooleansMatchBoundBools) {
  auto s = session();
  s.exec("CREATE TABLE f (id INTEGER PRIMARY KEY, on_ BOOLEAN)");
  s.exec("INSERT INTO f (id, on_) VALUES (1, ?), (2, ?), (3, NULL), (4, " + sql::boolean(true) + ")", true, false);
  s.commit();
  struct Case {
    std::string where;
    std::string ids;
  } cases[] = {
      {sql::is_true("on_"), "1,4"},
      {sql::is_false("on_"), "2"},
      {sql::is_false("COALESCE(on_, " + sql::boolean(false) + ")"), "2,3"},
      {sql::is_not_true("on_"), "2,3"},
      {"id = 1 AND " + sql::boolean(false), ""},
      {"id = 1 OR " + sql::boolean(true), "1,2,3,4"},
      {"on_ = ?", "1,4"},
  };
  for (const auto& k : cases) {
    std::vector<sql::Value> args;
    if (k.where.find('?') != std::string::npos) args.push_back(sql::to_value(true));
    auto row =
        s.query_one_values("SELECT group_concat(id) FROM (SELECT id FROM f WHERE " + k.where + " ORDER BY id)", args);
    EXPECT_EQ(row->get<std::optional<std::string>>(0).value_or(""), k.ids) << k.where;
  }
}

// Amounts kept as text compare in whole units of their last place.
TEST_F(DialectTest, ScaledIntegerRoundsTextAmountsToWholeUnits) {
  auto s = session();
  struct Case {
    sql::Value v;
    unsigned places;
    std::optional<std::int64_t> want;
  } cases[] = {
      {std::string("150.00"), 2, 15000},
      {std::string("0.29"), 2, 29},  // 0.29 * 100 is just below 29
      {std::string("-0.29"), 2, -29},
      {std::string("1.15"), 2, 115},
      {std::string("9999999999.99"), 2, 999999999999},
      {std::string("-9999999999.99"), 2, -999999999999},
      {std::string("7"), 0, 7},
      {std::string("12.345"), 3, 12345},
      {std::int64_t{3}, 2, 300},
      {12.5, 1, 125},
      {sql::Value{}, 2, std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(s.scalar<std::optional<std::int64_t>>("SELECT " + sql::scaled_integer("?", k.places), k.v), k.want)
        << sql::value_as_text(k.v) << " at " << k.places;
}

// The defaults are the server's local time, not UTC.
TEST_F(DialectTest, LocalTimeDefaultsFollowTheServersZone) {
  setenv("TZ", "XYZ-14", 1);  // UTC+14, needing no zone files: local and UTC differ by fourteen hours
  tzset();
  auto s = session();
  s.exec("CREATE TABLE e (id INTEGER PRIMARY KEY, d TEXT DEFAULT " + sql::local_date_default() + ", t TEXT DEFAULT " +
         sql::local_timestamp_default() + ")");
  s.exec("INSERT INTO e (id) VALUES (1)");
  s.commit();
  const auto row = *s.query_one("SELECT d, t, date('now', '+14 hours'), datetime('now', '+14 hours') FROM e");
  const auto d = row.get<std::string>(0), t = row.get<std::string>(1);
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(d, row.get<std::string>(2));
  ASSERT_EQ(t.size(), 26u) << t;
  EXPECT_EQ(t.substr(0, 10), d);
  EXPECT_EQ(t.substr(11, 2), row.get<std::string>(3).substr(11, 2));  // the hour, not UTC's
  EXPECT_EQ(t.substr(19, 1), ".");
  EXPECT_EQ(t.substr(23), "000");
}

}  // namespace
