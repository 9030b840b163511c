// Rebuilding a stored table with its declared schema: rows, keys, indexes,
// triggers and references survive; a failed rebuild changes nothing.

#include <gtest/gtest.h>

#include "platform/sql/rebuild.h"
#include "temp_db.h"

namespace sql = platform::sql;
using sql::col;
using sql::OnDelete;

namespace {

struct Fascicolo {
  std::int64_t id = 0;
  std::int64_t numero = 0;
  std::optional<std::string> titolo;
};

struct Atto {
  std::int64_t id = 0;
  std::int64_t fascicolo_id = 0;
};

const sql::Table<Fascicolo>& fascicoli() {
  static const sql::Table<Fascicolo> t{"fascicoli",
                                       {
                                           col("id", &Fascicolo::id).autoincrement(),
                                           col("numero", &Fascicolo::numero).not_null().unique().index(),
                                           col("titolo", &Fascicolo::titolo).default_sql("'senza titolo'"),
                                       }};
  return t;
}

// The same table declared with a reference its stored rows break.
const sql::Table<Atto>& atti_with_reference() {
  static const sql::Table<Atto> t{"atti",
                                  {
                                      col("id", &Atto::id).autoincrement(),
                                      col("fascicolo_id", &Atto::fascicolo_id).not_null().references("fascicoli", "id"),
                                  }};
  return t;
}

class RebuildTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    pool_.emplace(path());
    auto s = pool_->session();
    // As an older version stored it: a plain INTEGER PRIMARY KEY, whose
    // highest id comes back after a delete.
    s.exec("CREATE TABLE fascicoli (id INTEGER PRIMARY KEY, numero INTEGER NOT NULL UNIQUE, titolo TEXT)");
    s.exec("CREATE INDEX ix_fascicoli_numero ON fascicoli (numero)");
    s.exec("CREATE INDEX ix_fascicoli_titolo ON fascicoli (titolo) WHERE titolo IS NOT NULL");
    s.exec("CREATE TABLE registro (voce TEXT)");
    s.exec("CREATE TRIGGER fascicoli_ai AFTER INSERT ON fascicoli BEGIN"
           " INSERT INTO registro (voce) VALUES ('nuovo ' || new.id); END");
    s.exec("CREATE TABLE parti (id INTEGER PRIMARY KEY,"
           " fascicolo_id INTEGER NOT NULL REFERENCES fascicoli (id) ON DELETE CASCADE)");
    for (int i = 1; i <= 3; ++i) s.exec("INSERT INTO fascicoli (id, numero, titolo) VALUES (?, ?, ?)", i, 100 + i, "F" + std::to_string(i));
    s.exec("INSERT INTO parti (fascicolo_id) VALUES (1), (2), (2)");
    s.exec("DELETE FROM fascicoli WHERE id = 3");
    s.commit();
  }
  std::string schema(const std::string& name) {
    auto s = pool_->session();
    return s.scalar<std::optional<std::string>>("SELECT sql FROM sqlite_master WHERE name = ?", name).value_or("");
  }
  std::optional<sql::Pool> pool_;
};

TEST_F(RebuildTest, KeepsRowsKeysIndexesTriggersAndReferences) {
  const std::string partial_index = schema("ix_fascicoli_titolo");
  auto s = pool_->session();
  EXPECT_FALSE(sql::stored_with_autoincrement(s, "fascicoli"));
  ASSERT_TRUE(sql::ensure_autoincrement(s, fascicoli(), 7));  // 7: the highest id named elsewhere
  EXPECT_TRUE(sql::stored_with_autoincrement(s, "fascicoli"));
  EXPECT_FALSE(sql::ensure_autoincrement(s, fascicoli(), 7));  // once is enough
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(s.scalar<int>("PRAGMA foreign_keys"), 1);

  std::vector<std::string> rows;
  for (const auto& r : s.query("SELECT id, numero, titolo FROM fascicoli ORDER BY id"))
    rows.push_back(r.get<std::string>(0) + ":" + r.get<std::string>(1) + ":" + r.get<std::string>(2));
  EXPECT_EQ(rows, (std::vector<std::string>{"1:101:F1", "2:102:F2"}));
  EXPECT_EQ(schema("ix_fascicoli_titolo"), partial_index);  // kept as it was stored
  EXPECT_NE(schema("ix_fascicoli_numero"), "");
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name LIKE '_rebuild_%'"), 0);

  // New ids pass the floor, the trigger still fires, the default is the declared one.
  s.exec("INSERT INTO fascicoli (numero) VALUES (104)");
  EXPECT_EQ(s.last_insert_id(), 8);
  EXPECT_EQ(s.scalar<std::string>("SELECT voce FROM registro ORDER BY rowid DESC LIMIT 1"), "nuovo 8");
  EXPECT_EQ(s.scalar<std::string>("SELECT titolo FROM fascicoli WHERE id = 8"), "senza titolo");
  s.exec("DELETE FROM fascicoli WHERE id = 8");
  s.exec("INSERT INTO fascicoli (numero) VALUES (105)");
  EXPECT_EQ(s.last_insert_id(), 9);
  // The children's references reach the new table: cascade and refusal.
  s.exec("DELETE FROM fascicoli WHERE id = 2");
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM parti"), 1);
  EXPECT_THROW(s.exec("INSERT INTO parti (fascicolo_id) VALUES (42)"), sql::Error);
  s.rollback();
}

TEST_F(RebuildTest, FailureLeavesTheTableAsItWas) {
  {
    auto s = pool_->session();
    s.exec("CREATE TABLE atti (id INTEGER PRIMARY KEY, fascicolo_id INTEGER NOT NULL)");
    s.exec("INSERT INTO atti (fascicolo_id) VALUES (1), (99)");  // 99: no such fascicolo
    s.commit();
  }
  struct Case {
    const char* label;
    std::string table;
    const sql::TableBase& declared;
    bool open_transaction;
  } cases[] = {
      {"a reference the rows break", "atti", atti_with_reference(), false},
      {"a stored column not declared", "fascicoli", fascicoli(), false},
      {"a session inside a transaction", "fascicoli", fascicoli(), true},
  };
  {
    auto s = pool_->session();
    s.exec("ALTER TABLE fascicoli ADD COLUMN nota TEXT");
    s.commit();
  }
  for (const auto& k : cases) {
    const std::string before = schema(k.table);
    auto s = pool_->session();
    if (k.open_transaction) s.begin_write();
    EXPECT_THROW(sql::rebuild_table(s, k.declared), sql::Error) << k.label;
    if (k.open_transaction) s.rollback();
    EXPECT_FALSE(s.in_transaction()) << k.label;
    EXPECT_EQ(s.scalar<int>("PRAGMA foreign_keys"), 1) << k.label;
    EXPECT_EQ(schema(k.table), before) << k.label;
    EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name LIKE '_rebuild_%'"), 0) << k.label;
  }
  auto s = pool_->session();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM atti"), 2);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM fascicoli"), 2);
  EXPECT_NE(schema("fascicoli_ai"), "");
}

}  // namespace
