// Ids that name document folders or log entries are never handed out twice,
// also in a database made before they were declared so.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/core/database.h"
#include "app/core/models.h"
#include "app/office/office.h"
#include "app/registry/search.h"
#include "app/accounting/models_contabilita.h"
#include "app/core/registry.h"
#include "app_fixture.h"
#include "platform/sql/rebuild.h"

using apptest::AppFixture;
namespace fs = std::filesystem;

namespace {

std::int64_t id_in(const testkit::Reply& r, const char* area) {
  std::smatch m;
  std::string loc = r.header("location").value_or("");
  if (!std::regex_search(loc, m, std::regex(std::string("^/") + area + "/([0-9]+)/edit"))) return 0;
  return std::stoll(m[1]);
}

}  // namespace

TEST(Ids, TheNewestDeletedIdIsNotHandedOutAgain) {
  AppFixture f;
  auto c = f.signed_in();
  fs::path root = f.app->settings.attachments_dir;
  struct Case {
    const char* label;
    std::function<std::int64_t()> create;
    std::function<void(std::int64_t)> remove;
  } cases[] = {
      {"persona", [&] { return id_in(c.post_form("/persone/new", {{"cognome", "Rossi"}}), "persone"); },
       [&](std::int64_t id) { c.post_form("/persone/" + std::to_string(id) + "/delete", {}); }},
      {"pratica", [&] { return id_in(c.post_form("/pratiche/new", {}), "pratiche"); },
       [&](std::int64_t id) { c.post_form("/pratiche/" + std::to_string(id) + "/delete", {}); }},
      {"utente",
       [&] {
         auto db = f.db();
         novatrio::Utente u;
         u.email = "via" + std::to_string(db.scalar<std::int64_t>("SELECT count(*) FROM utenti")) + "@studio.test";
         novatrio::utenti_table().insert(db, u);
         db.commit();
         return u.id;
       },
       [&](std::int64_t id) {
         auto db = f.db();
         novatrio::utenti_table().remove(db, id);
         db.commit();
       }},
      {"documento onorario",
       [&] {
         auto db = f.db();
         novatrio::DocumentoOnorario d;
         d.tipo = novatrio::documento_tipo::parcella;
         d.stato = novatrio::documento_stato::bozza;
         novatrio::documenti_onorari_table().insert(db, d);
         db.commit();
         return d.id;
       },
       [&](std::int64_t id) {
         auto db = f.db();
         novatrio::documenti_onorari_table().remove(db, id);
         db.commit();
       }},
  };
  for (const auto& k : cases) {
    std::int64_t first = k.create();
    ASSERT_GT(first, 0) << k.label;
    k.remove(first);
    EXPECT_GT(k.create(), first) << k.label;
  }
  // A deleted practice keeps its folder on disk: the next practice must not inherit it.
  auto old = id_in(c.post_form("/pratiche/new", {}), "pratiche");
  ASSERT_EQ(c.post_multipart("/pratiche/" + std::to_string(old) + "/docs/upload", {},
                             {{"file", "segreto.pdf", "application/pdf", "x"}})
                .status,
            303);
  c.post_form("/pratiche/" + std::to_string(old) + "/delete", {});
  ASSERT_TRUE(fs::exists(root / "pratiche" / std::to_string(old) / "segreto.pdf"));
  auto fresh = id_in(c.post_form("/pratiche/new", {}), "pratiche");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(c.get("/pratiche/" + std::to_string(fresh) + "/edit").body.find("segreto.pdf"), std::string::npos);
}

// A database as an older version left it: the same tables without
// AUTOINCREMENT, its newest person and a practice already deleted.
struct OlderDatabase : ::testing::Test {
  testkit::TempDir tmp;
  fs::path attachments = tmp.path() / "allegati";
  std::unique_ptr<novatrio::Database> db = std::make_unique<novatrio::Database>(tmp.path() / "novatrio.db");

  void SetUp() override {
    fs::create_directories(attachments / "pratiche" / "5");  // left by a practice deleted long ago
    auto s = db->session();
    s.begin_write();
    for (const platform::sql::TableBase& t : novatrio::all_tables()) {
      std::string create = t.create_table_sql();
      for (auto at = create.find(" AUTOINCREMENT"); at != std::string::npos; at = create.find(" AUTOINCREMENT"))
        create.erase(at, 14);
      s.exec(create);
      for (const auto& ix : t.indexes()) s.exec(t.index_sql(ix));
    }
    s.commit();
    platform::sql::ensure_trigram_index(s, novatrio::persone_search_index());
    platform::sql::ensure_prefix_index(s, novatrio::persone_prefix_index());
    s.exec_script(
        "INSERT INTO utenti (id, email) VALUES (1, 'a@studio.test');"
        "INSERT INTO persone (id, cognome) VALUES (1, 'Rossi'), (2, 'Bianchi'), (3, 'Verdi');"
        "INSERT INTO pratiche (id, numero) VALUES (1, 1), (2, 2);"
        "INSERT INTO pratica_clienti (pratica_id, persona_id) VALUES (1, 1), (2, 2);"
        "INSERT INTO documenti_onorari (id, tipo, stato, persona_id, pratica_id) VALUES (1, 'parcella', 'bozza', 1, 1);"
        "INSERT INTO documenti_onorari_voci (documento_id, descrizione) VALUES (1, 'Studio');"
        "DELETE FROM persone WHERE id = 3;"
        "INSERT INTO log_operazioni (utente_id, azione, entita, entita_id) VALUES (1, 'elimina_persona', 'Persona', 3);"
        "INSERT INTO log_operazioni (utente_id, azione, entita, entita_id) VALUES (1, 'elimina_utente', 'Utente', 7);");
  }
  std::vector<std::string> schema_of(const std::string& table) {
    auto s = db->session();
    std::vector<std::string> out;
    for (const auto& r : s.query("SELECT type || ' ' || name FROM sqlite_master WHERE tbl_name = ? ORDER BY 1", table))
      out.push_back(r.get<std::string>(0));
    return out;
  }
};

TEST_F(OlderDatabase, IsRebuiltKeepingRowsLinksIndexesAndTheSearch) {
  const char* tables[] = {"persone", "pratiche", "documenti_onorari", "utenti"};
  std::map<std::string, std::vector<std::string>> before;
  for (const char* t : tables) before[t] = schema_of(t);
  ASSERT_FALSE(before["persone"].empty());

  novatrio::init_db(*db, attachments);
  novatrio::init_db(*db, attachments);  // the second start finds nothing to do

  auto s = db->session();
  for (const char* t : tables) {
    EXPECT_TRUE(platform::sql::stored_with_autoincrement(s, t)) << t;
    EXPECT_EQ(schema_of(t), before[t]) << t;  // same indexes and triggers
  }
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM pratica_clienti"), 2);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM documenti_onorari_voci"), 1);
  // The old rows are still found by the people search.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT rowid FROM persone_ricerca WHERE persone_ricerca MATCH 'bianchi'"), 2);

  // New ids go past the deleted person the log names and the practice folder on disk.
  s.exec("INSERT INTO persone (cognome) VALUES ('Neri')");
  EXPECT_EQ(s.last_insert_id(), 4);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT rowid FROM persone_ricerca WHERE persone_ricerca MATCH 'neri'"), 4);
  s.exec("INSERT INTO pratiche (numero) VALUES (3)");
  EXPECT_EQ(s.last_insert_id(), 6);
  s.exec("INSERT INTO documenti_onorari (tipo, stato) VALUES ('fattura', 'bozza')");
  EXPECT_EQ(s.last_insert_id(), 2);
  s.exec("INSERT INTO utenti (email) VALUES ('c@studio.test')");
  EXPECT_EQ(s.last_insert_id(), 8) << "past the user the log names";

  // The declared delete rules still hold across the rebuilt tables.
  s.exec("DELETE FROM pratiche WHERE id = 1");
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM pratica_clienti"), 1);
  EXPECT_FALSE(s.scalar<std::optional<std::int64_t>>("SELECT pratica_id FROM documenti_onorari WHERE id = 1"));
  s.exec("DELETE FROM documenti_onorari WHERE id = 1");
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM documenti_onorari_voci"), 0);
  EXPECT_THROW(s.exec("INSERT INTO pratica_clienti (pratica_id, persona_id) VALUES (99, 1)"), platform::sql::Error);
  s.rollback();
}
