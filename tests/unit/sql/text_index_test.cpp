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
