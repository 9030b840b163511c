// The trigram side table's MATCH expression: literal text only, and a cost
// that does not grow with the length of the text searched for.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/sql/text_index.h"
#include "temp_db.h"

namespace sql = platform::sql;

namespace {

TEST(TrigramMatch, ExpressionsAreLiteralAndShort) {
  const std::vector<std::string> name_only = {"nome"};
  struct Case {
    std::string text;
    bool name_only;
    std::optional<std::string> want;
  } cases[] = {
      {"ab", false, std::nullopt},  // too short for a trigram
      {"abc", false, "\"abc\""},
      {"Da\" OR \"Ugo", false, "\"Da\"\" OR \"\"Ugo\""},
      {"ros*", true, "{\"nome\"} : \"ros*\""},
      {std::string("ab\0c", 4), false, std::nullopt},
      {"ab\xC3", false, std::nullopt},  // cut UTF-8
      {std::string(30, 'x'), false, "\"" + std::string(24, 'x') + "\""},
      {"è" + std::string(40, 'a'), false, "\"è" + std::string(23, 'a') + "\""},  // 24 characters, not bytes
  };
  for (const auto& k : cases)
    EXPECT_EQ(sql::trigram_match(k.text, k.name_only ? std::span<const std::string>(name_only)
                                                     : std::span<const std::string>()),
              k.want)
        << k.text;
}

class TrigramIndexTest : public TempDbTest {};

TEST_F(TrigramIndexTest, ALongTextStillNarrowsToTheRowsContainingIt) {
  sql::Pool pool(path());
  auto s = pool.session();
  s.exec("CREATE TABLE note (id INTEGER PRIMARY KEY, testo TEXT)");
  s.exec("INSERT INTO note (testo) VALUES (?)", std::string(100'000, 'a'));
  s.exec("INSERT INTO note (testo) VALUES (?)", std::string(50, 'a') + "b");
  s.exec("INSERT INTO note (testo) VALUES ('nessuna')");
  s.commit();
  sql::ensure_trigram_index(s, {"note_search", "note", "id", {"testo"}});

  auto t0 = std::chrono::steady_clock::now();
  for (const std::string& text : {std::string(4'000, 'a'), std::string(60, 'a') + "b"}) {
    auto match = sql::trigram_match(text);
    ASSERT_TRUE(match);
    // The rows containing the text are among the matches (the callers' LIKE decides).
    std::vector<std::int64_t> ids;
    for (const auto& r : s.query("SELECT rowid FROM note_search WHERE note_search MATCH ? ORDER BY rowid", *match))
      ids.push_back(r.get<std::int64_t>(0));
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2})) << text.size();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 2000);  // a phrase of the whole 4,000 characters took seconds and gigabytes
}

// The three statement pieces over one index, whose names need quoting.
TEST_F(TrigramIndexTest, StatementPiecesFindTheRowsByTheirKey) {
  sql::Pool pool(path());
  auto s = pool.session();
  s.exec("CREATE TABLE \"le note\" (\"n id\" INTEGER PRIMARY KEY, testo TEXT, titolo TEXT)");
  s.exec("INSERT INTO \"le note\" (\"n id\", testo, titolo) VALUES (4, 'udienza rinviata', 'Rossi')");
  s.exec("INSERT INTO \"le note\" (\"n id\", testo, titolo) VALUES (9, 'deposito', 'rinvio Bianchi')");
  s.exec("INSERT INTO \"le note\" (\"n id\", testo, titolo) VALUES (12, 'nulla', 'Verdi')");
  s.commit();
  const sql::TrigramIndex index{"note cerca", "le note", "n id", {"testo", "titolo"}};
  sql::ensure_trigram_index(s, index);
  const std::vector<std::string> testo = {"testo"};
  struct Case {
    const char* text;
    bool testo_only;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"rinvi", false, {4, 9}}, {"rinvi", true, {4}}, {"\" OR \"nulla", false, {}},  // taken literally
  };
  for (const auto& k : cases) {
    auto match =
        sql::trigram_match(k.text, k.testo_only ? std::span<const std::string>(testo) : std::span<const std::string>());
    ASSERT_TRUE(match) << k.text;
    std::vector<std::int64_t> narrowed, keys;
    for (const auto& r :
         s.query("SELECT \"n id\" FROM \"le note\" WHERE " + sql::trigram_narrow(index) + " ORDER BY 1", *match))
      narrowed.push_back(r.get<std::int64_t>(0));
    for (const auto& r :
         s.query(sql::trigram_keys(index) + " WHERE " + sql::trigram_condition(index) + " ORDER BY 1", *match))
      keys.push_back(r.get<std::int64_t>(0));
    EXPECT_EQ(narrowed, k.want) << k.text;
    EXPECT_EQ(keys, k.want) << k.text;
  }
}

}  // namespace

// A bulk write leaves its rows to the backlog, in its own transaction; the
// catch-up indexes them in short transactions, without duplicating a row
// updated meanwhile or keeping one deleted meanwhile.
class TrigramBacklogTest : public TempDbTest {
 protected:
  const sql::TrigramIndex index{"note_search", "note", "id", {"testo"}};
  std::optional<sql::Pool> pool_;  // once the folder exists
  sql::Pool& pool() { return *pool_; }

  void SetUp() override {
    TempDbTest::SetUp();
    pool_.emplace(path());
    auto s = pool().session();
    s.exec("CREATE TABLE note (id INTEGER PRIMARY KEY, testo TEXT)");
    s.exec("INSERT INTO note (testo) VALUES ('prima nota')");
    s.commit();
    sql::ensure_trigram_index(s, index);
  }
  // n rows "voce <i>", the trigger held back.
  void bulk(int n) {
    auto s = pool().session();
    s.begin_write();
    sql::without_trigram_index(s, index, [&] {
      for (int i = 0; i < n; ++i) s.exec("INSERT INTO note (testo) VALUES (?)", "voce " + std::to_string(i));
    });
    s.commit();
  }
  std::int64_t count(const std::string& sql) { return pool().session().scalar<std::int64_t>(sql); }
  std::vector<std::int64_t> found(const std::string& text) {
    std::vector<std::int64_t> ids;
    auto s = pool().session();
    for (const auto& r : s.query("SELECT rowid FROM note_search WHERE note_search MATCH ? ORDER BY rowid",
                                 *sql::trigram_match(text)))
      ids.push_back(r.get<std::int64_t>(0));
    return ids;
  }
};

TEST_F(TrigramBacklogTest, BulkRowsWaitInTheBacklogUntilTheCatchUp) {
  bulk(3000);
  auto s = pool().session();
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search"), 1);
  EXPECT_EQ(sql::trigram_backlog_rows(s, index), 3000u);
  // A row added by anyone else meanwhile is indexed at once.
  s.exec("INSERT INTO note (testo) VALUES ('fuori dal blocco')");
  s.commit();
  EXPECT_EQ(found("blocco"), (std::vector<std::int64_t>{3002}));
  // The narrowing pieces reach the backlog's rows already.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE " + sql::trigram_narrow(index) +
                                       " AND testo LIKE '%voce 2999%'",
                                   *sql::trigram_match("voce 2999")),
            1);
  std::vector<std::uint64_t> seen;
  sql::CatchUp options;
  options.pause = std::chrono::milliseconds(0);
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, 3000u);
    seen.push_back(done);
  };
  EXPECT_EQ(sql::catch_up_trigram_index(s, index, options), 3000u);
  EXPECT_EQ(seen.back(), 3000u);
  EXPECT_GT(seen.size(), 2u);  // more than one transaction
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search"), 3002);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search_backlog"), 0);
  EXPECT_EQ(found("voce 2999"), (std::vector<std::int64_t>{3001}));
}

TEST_F(TrigramBacklogTest, RowsChangedDuringTheCatchUpAreIndexedOnceAsTheyAre) {
  bulk(3000);
  auto s = pool().session();
  sql::CatchUp options;
  options.pause = std::chrono::milliseconds(0);
  bool changed = false;
  options.progress = [&](std::uint64_t, std::uint64_t) {
    if (changed) return;
    changed = true;
    // After the first transaction: rows ahead of it updated and deleted,
    // one behind it updated.
    auto other = pool().session();
    other.exec("UPDATE note SET testo = 'cambiata avanti' WHERE id = 2500");
    other.exec("DELETE FROM note WHERE id = 2600");
    other.exec("UPDATE note SET testo = 'cambiata indietro' WHERE id = 3");
    other.commit();
  };
  sql::catch_up_trigram_index(s, index, options);
  EXPECT_TRUE(changed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search"), count("SELECT COUNT(*) FROM note"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT rowid FROM note_search GROUP BY rowid HAVING COUNT(*) > 1)"), 0);
  EXPECT_EQ(found("cambiata avanti"), (std::vector<std::int64_t>{2500}));
  EXPECT_EQ(found("cambiata indietro"), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(found("voce 2498"), std::vector<std::int64_t>{});  // row 2500's old text
  EXPECT_EQ(found("voce 2598"), std::vector<std::int64_t>{});  // row 2600, deleted
}

// A crash after the bulk write's commit leaves the backlog, which the next
// start (ensure_trigram_index) indexes; a failed bulk write leaves nothing
// held back.
TEST_F(TrigramBacklogTest, TheNextStartIndexesALeftBacklogAndAFailedWriteHoldsNothingBack) {
  bulk(500);
  {
    auto s = pool().session();
    s.begin_write();
    EXPECT_THROW(sql::without_trigram_index(s, index, [&] {
      s.exec("INSERT INTO note (testo) VALUES ('annullata')");
      throw std::runtime_error("guasto");
    }),
                 std::runtime_error);
    s.rollback();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search_suspended"), 0);
  auto s = pool().session();
  sql::ensure_trigram_index(s, index);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search"), 501);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search_backlog"), 0);
  EXPECT_EQ(found("voce 499"), (std::vector<std::int64_t>{501}));
  s.exec("INSERT INTO note (testo) VALUES ('dopo il riavvio')");
  s.commit();
  EXPECT_EQ(found("riavvio"), (std::vector<std::int64_t>{502}));
}

// A side table made by an earlier version gets the trigger that a bulk
// write can hold back.
TEST_F(TrigramBacklogTest, AnEarlierInsertTriggerIsReplaced) {
  {
    auto s = pool().session();
    s.exec_script(
        "DROP TRIGGER note_search_ai; CREATE TRIGGER note_search_ai AFTER INSERT ON note BEGIN "
        "INSERT INTO note_search (rowid, testo) VALUES (new.id, new.testo); END;");
    sql::ensure_trigram_index(s, index);
  }
  bulk(10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search_backlog"), 1);
}
