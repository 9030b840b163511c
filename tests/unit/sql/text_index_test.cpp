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

}  // namespace
