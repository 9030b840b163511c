// Binding, reading rows back and error classification.

#include <gtest/gtest.h>

#include "platform/sql/db.h"
#include "temp_db.h"

namespace sql = platform::sql;

namespace {

// Keeps one session open for the whole test, so the statements see each other's work without a
// commit.
class StatementTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    pool_.emplace(path());
    s_ = pool_->session();
    // No declared type: values keep the storage class they were bound with.
    s_.exec("CREATE TABLE t (v)");
    s_.commit();
  }

  // Stores one value and returns its storage class with the value read back. Clearing the table
  // first leaves a single row for query_one to find.
  template <class A>
  std::pair<std::string, sql::Value> store(const A& a) {
    s_.exec("DELETE FROM t");
    s_.exec("INSERT INTO t (v) VALUES (?)", a);
    auto r = s_.query_one("SELECT typeof(v), v FROM t");
    return {r->get<std::string>(0), r->value(1)};
  }

  std::optional<sql::Pool> pool_;
  // Declared after pool_, so it is destroyed first and returns its connection while the pool still
  // exists.
  sql::Session s_;
};

using V = sql::Value;

TEST_F(StatementTest, EveryBindableTypeLandsInItsStorageClass) {
  const char* cstr = "plain";
  std::string_view view = "view";
  EXPECT_EQ(store(42), (std::pair<std::string, V>{"integer", std::int64_t{42}}));
  EXPECT_EQ(store(INT64_MIN), (std::pair<std::string, V>{"integer", std::int64_t{INT64_MIN}}));
  EXPECT_EQ(store(true), (std::pair<std::string, V>{"integer", std::int64_t{1}}));
  EXPECT_EQ(store(1.5), (std::pair<std::string, V>{"real", 1.5}));
  EXPECT_EQ(store("literal"), (std::pair<std::string, V>{"text", std::string("literal")}));
  EXPECT_EQ(store(cstr), (std::pair<std::string, V>{"text", std::string("plain")}));
  EXPECT_EQ(store(view), (std::pair<std::string, V>{"text", std::string("view")}));
  // An empty string is a value and must not turn into NULL.
  EXPECT_EQ(store(std::string()), (std::pair<std::string, V>{"text", std::string()}));
  // The length is given because a plain C string would end at the NUL after "a"; the three bytes
  // must survive both binding and reading.
  EXPECT_EQ(store(std::string("a\0b", 3)), (std::pair<std::string, V>{"text", std::string("a\0b", 3)}));
  EXPECT_EQ(store(std::nullopt), (std::pair<std::string, V>{"null", V{}}));
  EXPECT_EQ(store(std::optional<int>{}), (std::pair<std::string, V>{"null", V{}}));
  EXPECT_EQ(store(std::optional<std::string>{"x"}), (std::pair<std::string, V>{"text", std::string("x")}));
  EXPECT_EQ(store(sql::Blob{std::string("\0\xff", 2)}),
            (std::pair<std::string, V>{"blob", sql::Blob{std::string("\0\xff", 2)}}));
  // SQLite binds a null blob pointer as NULL, so an empty blob needs care to remain a blob of
  // length zero.
  EXPECT_EQ(store(sql::Blob{}), (std::pair<std::string, V>{"blob", sql::Blob{}}));
  // 2^63 is one more than the largest 64-bit signed integer SQLite can store, so it is refused and
  // not wrapped to a negative number.
  EXPECT_THROW(store(std::uint64_t{1} << 63), sql::Error);
}

TEST_F(StatementTest, QuotedValuesRoundTripWithoutInjection) {
  const std::string hostile = "x'); DROP TABLE t; -- \"q\" \\ %_";
  s_.exec("INSERT INTO t (v) VALUES (?)", hostile);
  EXPECT_EQ(s_.scalar<std::string>("SELECT v FROM t WHERE v = ?", hostile), hostile);
  // The bound text is compared as one plain value, and no row holds it. Pasted into the SQL, it
  // would make the condition true and count the row.
  EXPECT_EQ(s_.scalar<std::int64_t>("SELECT count(*) FROM t WHERE v = ?", "' OR '1'='1"), 0);
  EXPECT_EQ(s_.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);
}

TEST_F(StatementTest, RowGettersByIndexAndName) {
  auto r = *s_.query_one("SELECT 7 AS Id, NULL AS nome, 'abc' AS txt, 2.5 AS r, '12' AS num");
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(r.name(0), "Id");
  EXPECT_EQ(r.get<std::int64_t>("id"), 7);  // names ignore case
  EXPECT_EQ(r.get<int>(0), 7);
  // An integer may be read as a double, since 7 loses nothing.
  EXPECT_EQ(r.get<double>("ID"), 7.0);
  EXPECT_EQ(r.get<std::optional<std::string>>("nome"), std::nullopt);
  EXPECT_EQ(r.get<std::optional<std::string>>("txt"), "abc");
  EXPECT_EQ(r.get<std::string>("r"), "2.5");
  // Text that is entirely a number converts to an integer; 'abc' below throws.
  EXPECT_EQ(r.get<std::int64_t>("num"), 12);
  EXPECT_TRUE(r.is_null(1));

  try {
    r.get<std::string>("nome");
    FAIL() << "NULL read into a non-optional";
  } catch (const sql::Error& e) {
    // The message must name the column that held the NULL.
    EXPECT_NE(std::string(e.what()).find("nome"), std::string::npos) << e.what();
  }
  EXPECT_THROW(r.get<std::int64_t>("txt"), sql::Error);
  EXPECT_THROW(r.get<std::int64_t>("r"), sql::Error);  // the fraction would be lost
  EXPECT_THROW(r.get<std::int64_t>("missing"), sql::Error);
  // Five columns have the indexes 0 to 4, so 5 is the first one out of range.
  EXPECT_THROW(r.value(5), sql::Error);
  // 300 does not fit an int8_t, whose largest value is 127; it must throw and not be cut to 44.
  EXPECT_THROW(s_.query_one("SELECT 300")->get<std::int8_t>(0), sql::Error);
}

TEST(ValueConversion, LosslessOnlyTable) {
  // An empty as_int or as_text means that the conversion must throw. 5.0 becomes 5 because no
  // fraction is lost, "17x" is refused and not read as 17, and a NULL converts to neither.
  struct Case { V v; std::optional<std::int64_t> as_int; std::optional<std::string> as_text; } cases[] = {
      {std::int64_t{42}, 42, "42"},
      {5.0, 5, "5"},
      {5.5, std::nullopt, "5.5"},
      {0.1, std::nullopt, "0.1"},
      {1229.12, std::nullopt, "1229.12"},
      {std::string("-17"), -17, "-17"},
      {std::string("17x"), std::nullopt, "17x"},
      {std::string(""), std::nullopt, ""},
      {std::string("99999999999999999999"), std::nullopt, "99999999999999999999"},
      {sql::Blob{"ab"}, std::nullopt, "ab"},
      {V{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the index of the case to a failure message; the pointer difference gives its position
    // in the array.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    if (c.as_int) EXPECT_EQ(sql::value_as_int64(c.v), *c.as_int);
    else EXPECT_THROW(sql::value_as_int64(c.v), sql::Error);
    if (c.as_text) EXPECT_EQ(sql::value_as_text(c.v), *c.as_text);
    else EXPECT_THROW(sql::value_as_text(c.v), sql::Error);
  }
}

TEST_F(StatementTest, ScalarExecCountsAndLastInsertId) {
  // The table is empty here: no row reads as nullopt for an optional, and throws for a plain type
  // on the next line.
  EXPECT_EQ(s_.scalar<std::optional<std::int64_t>>("SELECT v FROM t"), std::nullopt);
  EXPECT_THROW(s_.scalar<std::int64_t>("SELECT v FROM t"), sql::Error);
  EXPECT_EQ(s_.exec("INSERT INTO t (v) VALUES (?), (?), (?)", 1, 2, 3), 3);
  EXPECT_EQ(s_.last_insert_id(), 3);
  // Of 1, 2 and 3 the last two match and become 12 and 13, hence the maximum of 13 below.
  EXPECT_EQ(s_.exec("UPDATE t SET v = v + 10 WHERE v >= ?", 2), 2);
  // SQLite's own change counter would still say 2 from the UPDATE, so exec() has to report 0 for a
  // statement that writes nothing.
  EXPECT_EQ(s_.exec("SELECT * FROM t"), 0);
  EXPECT_EQ(s_.query("SELECT v FROM t ORDER BY v").size(), 3u);
  EXPECT_EQ(s_.scalar<std::int64_t>("SELECT max(v) FROM t"), 13);
  // query() also runs writes that return rows. This is the fourth insert into t, so its rowid is
  // 4.
  auto rows = s_.query("INSERT INTO t (v) VALUES (?) RETURNING rowid, v", "r");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::int64_t>(0), 4);
}

TEST_F(StatementTest, ErrorsCarryExtendedCodes) {
  // exec() accepts a single statement, so the setup goes through exec_script().
  s_.exec_script(
      "CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE, name TEXT NOT NULL, n INTEGER CHECK (n > 0));"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, p_id INTEGER REFERENCES p (id));"
      "INSERT INTO p VALUES (1, 'a', 'x', 1);");
  // The flags are what each Error predicate must answer. A duplicate primary key counts as unique
  // although SQLite gives it a separate extended code, and a failed CHECK is a constraint error
  // with no narrower flag set.
  struct Case { const char* sql; bool constraint, unique, foreign_key, not_null; } cases[] = {
      {"INSERT INTO p VALUES (2, 'a', 'y', 1)", true, true, false, false},
      {"INSERT INTO p VALUES (1, 'b', 'y', 1)", true, true, false, false},  // primary key
      {"INSERT INTO p VALUES (2, 'b', NULL, 1)", true, false, false, true},
      {"INSERT INTO p VALUES (2, 'b', 'y', 0)", true, false, false, false},
      {"INSERT INTO c VALUES (1, 99)", true, false, true, false},
      {"INSERT INTO nowhere VALUES (1)", false, false, false, false},
      {"SELEC 1", false, false, false, false},
  };
  // A refused statement leaves no row behind, so the cases can reuse id 2 without disturbing each
  // other.
  for (const auto& c : cases) {
    try {
      s_.exec(c.sql);
      ADD_FAILURE() << "accepted: " << c.sql;
    } catch (const sql::Error& e) {
      EXPECT_EQ(e.is_constraint(), c.constraint) << c.sql << ": " << e.what();
      EXPECT_EQ(e.is_unique(), c.unique) << c.sql;
      EXPECT_EQ(e.is_foreign_key(), c.foreign_key) << c.sql;
      EXPECT_EQ(e.is_not_null(), c.not_null) << c.sql;
      // The error keeps the text of the statement that failed.
      EXPECT_EQ(e.sql(), c.sql);
    }
  }
}

TEST_F(StatementTest, RefusesExtraStatementsAndWrongParameterCounts) {
  EXPECT_THROW(s_.exec("INSERT INTO t VALUES (1); DROP TABLE t"), sql::Error);
  // One placeholder with no value here and two values on the next line: both too few and too many
  // are refused. SQLite itself would take an unbound placeholder as NULL.
  EXPECT_THROW(s_.exec("INSERT INTO t VALUES (?)"), sql::Error);
  EXPECT_THROW(s_.exec("INSERT INTO t VALUES (?)", 1, 2), sql::Error);
  // Blank text holds no statement to run.
  EXPECT_THROW(s_.exec("   "), sql::Error);
  // What follows the semicolon may be a comment, since that is not a second statement.
  EXPECT_EQ(s_.exec("INSERT INTO t VALUES (1); -- trailing comment"), 1);
  EXPECT_EQ(s_.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);
}

}  // namespace
