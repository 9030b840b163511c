// The people import through the real server: matching by tax code and VAT
// number, the kind of person, the flags, the outcome on the list page, and
// nothing stored when the file or the database fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/database.h"
#include "app/registry/import_persone.h"
#include "app/registry/models_registry.h"
#include "app/registry/search.h"
#include "import_support.h"
#include "platform/sql/text_index.h"

namespace {

using apptest::AppFixture;
using import_test::count;
using import_test::upload;
using novatrio::Persona;

constexpr const char* kRoute = "/persone/import_xml";

std::string file(const std::string& people) {
  return "<?xml version=\"1.0\"?>\n<anagrafica>" + people + "</anagrafica>";
}

std::optional<Persona> by(AppFixture& f, const std::string& where, const std::string& value) {
  auto db = f.db();
  return novatrio::persone_table().select_one(db, "WHERE " + where + " = ? ORDER BY id", value);
}

std::int64_t add(AppFixture& f, Persona p) {
  auto db = f.db();
  novatrio::persone_table().insert(db, p);
  db.commit();
  return p.id;
}

TEST(ImportPersone, CreatesNewPeopleAndReusesKnownOnes) {
  AppFixture f;
  Persona known;
  known.cognome = "Verdi";
  known.cf = "VRDGPP70A01F205X";
  add(f, known);
  Persona by_piva;
  by_piva.denominazione = "Beta Srl";
  by_piva.piva = "01234567890";
  add(f, by_piva);

  auto c = f.signed_in();
  auto r = upload(c, kRoute,
                  file("<persona><cognome>Rossi</cognome><codfisc>RSSMRA80A01H501U</codfisc></persona>"
                       // The same tax code again: matched against the person just created.
                       "<persona><cognome>Rossi bis</cognome><codfisc> RSSMRA80A01H501U </codfisc></persona>"
                       // `cf` stands in for an empty `codfisc`, also for matching.
                       "<persona><codfisc></codfisc><cf>VRDGPP70A01F205X</cf><nome>Giuseppe</nome></persona>"
                       "<persona><codfisc/><cf>BNCLCU85B02L219K</cf><nome>Luca</nome></persona>"
                       // No tax code: the VAT number matches.
                       "<persona><denominazione>Beta S.r.l.</denominazione><piva>01234567890</piva></persona>"
                       // A tax code that matches nobody does not stop the VAT number from matching.
                       "<persona><codfisc>XXXXXX</codfisc><piva>01234567890</piva></persona>"
                       "<altro><cognome>Ignorato</cognome></altro>"
                       "<gruppo><persona><cognome>Annidato</cognome></persona></gruppo>"),
                  "Anagrafica.XML");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/persone?import_ok=1&created=2&reused=4");
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone"), 4);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone WHERE cf = 'RSSMRA80A01H501U'"), 1);
  EXPECT_EQ(by(f, "cf", "BNCLCU85B02L219K")->nome, "Luca");
  // Existing people are never changed, and the import is not logged.
  EXPECT_EQ(by(f, "piva", "01234567890")->denominazione, "Beta Srl");
  EXPECT_FALSE(by(f, "cf", "VRDGPP70A01F205X")->nome);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM log_operazioni"), 0);

  auto page = c.get("/persone?import_ok=1&created=2&reused=4");
  EXPECT_NE(page.body.find("Importazione completata: 2 persone create, 4 già presenti."), std::string::npos);
}

TEST(ImportPersone, ReadsEveryFieldTheKindAndTheFlags) {
  AppFixture f;
  auto c = f.signed_in();
  auto r = upload(c, kRoute,
                  file("<persona id=\"9\"><cognome> Rossi </cognome><nome>Mario</nome><email>m@r.it</email>"
                       "<pec>m@pec.it</pec><piva>111</piva><via>Via Roma 1</via><cap>00100</cap><citta>Roma</citta>"
                       "<provincia>RM</provincia><telefono>06 123</telefono><cellulare>333 1</cellulare>"
                       "<denominazione></denominazione><note>non letto</note>"
                       "<cliente>1</cliente><controparte> 1 </controparte><avvocato>si</avvocato>"
                       "<consulente>true</consulente></persona>"
                       "<persona><denominazione>Alfa Spa</denominazione><cliente>2</cliente>"
                       "<controparte>SI</controparte><avvocato>0</avvocato></persona>"
                       "<persona><nome>Anna</nome></persona>"));
  ASSERT_EQ(r.status, 303);
  auto rossi = by(f, "cognome", "Rossi");
  ASSERT_TRUE(rossi);
  EXPECT_EQ(rossi->classificazione, "fisica");
  EXPECT_EQ(rossi->nome, "Mario");
  EXPECT_EQ(rossi->email, "m@r.it");
  EXPECT_EQ(rossi->pec, "m@pec.it");
  EXPECT_EQ(rossi->piva, "111");
  EXPECT_EQ(rossi->indirizzo, "Via Roma 1");
  EXPECT_EQ(rossi->cap, "00100");
  EXPECT_EQ(rossi->citta, "Roma");
  EXPECT_EQ(rossi->provincia, "RM");
  EXPECT_EQ(rossi->telefono_fisso, "06 123");
  EXPECT_EQ(rossi->telefono_cellulare, "333 1");
  EXPECT_FALSE(rossi->denominazione);  // empty is null
  EXPECT_FALSE(rossi->cf);
  EXPECT_FALSE(rossi->note);
  EXPECT_EQ(rossi->natura, "privato");
  // Only the text 1 sets a flag.
  EXPECT_TRUE(rossi->is_cliente);
  EXPECT_TRUE(rossi->is_controparte);
  EXPECT_FALSE(rossi->is_avvocato);
  EXPECT_FALSE(rossi->is_consulente);

  auto alfa = by(f, "denominazione", "Alfa Spa");
  ASSERT_TRUE(alfa);
  EXPECT_EQ(alfa->classificazione, "giuridica");
  EXPECT_FALSE(alfa->is_cliente || alfa->is_controparte || alfa->is_avvocato);
  EXPECT_EQ(by(f, "nome", "Anna")->classificazione, "fisica");
}

TEST(ImportPersone, AddressesWithLineBreaksAreLeftOutWithANote) {
  AppFixture f;
  auto c = f.signed_in();
  auto r = upload(c, kRoute,
                  file("<persona><cognome>Neri</cognome><email>a@b.it&#13;&#10;Bcc: x@y.it</email>"
                       "<pec>neri@pec.it\n</pec></persona>"
                       "<persona><cognome>Gialli</cognome><pec>g@p.it&#9;x</pec></persona>"));
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/persone?import_ok=1&created=2&reused=0&dropped=2");
  auto neri = by(f, "cognome", "Neri");
  EXPECT_FALSE(neri->email);
  EXPECT_EQ(neri->pec, "neri@pec.it");  // the break around it goes with the trimming
  EXPECT_FALSE(by(f, "cognome", "Gialli")->pec);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone WHERE email LIKE '%' || char(10) || '%'"), 0);
  auto page = c.get(*r.header("location"));
  EXPECT_NE(page.body.find("2 indirizzi email o PEC"), std::string::npos);
}

TEST(ImportPersone, RefusedFilesStoreNothing) {
  AppFixture f;
  auto c = f.signed_in();
  const std::string good = file("<persona><cognome>Rossi</cognome></persona>");
  struct Case {
    const char* name;
    std::string data, filename, location;
  } cases[] = {
      {"not named .xml", good, "persone.txt", "/persone?import_error=1"},
      {"no extension", good, "xml", "/persone?import_error=1"},
      {"not well-formed", "<anagrafica><persona><cognome>Rossi</persona>", "p.xml", "/persone?import_error=2"},
      {"entities declared", "<!DOCTYPE a [<!ENTITY x \"Rossi\">]><a><persona><cognome>&x;</cognome></persona></a>",
       "p.xml", "/persone?import_error=2"},
  };
  for (const auto& k : cases) {
    auto r = upload(c, kRoute, k.data, k.filename);
    EXPECT_EQ(r.status, 303) << k.name;
    EXPECT_EQ(r.header("location"), k.location) << k.name;
  }
  EXPECT_EQ(c.post_multipart(kRoute, {}, {}).header("location"), "/persone?import_error=1");
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone"), 0);

  EXPECT_NE(c.get("/persone?import_error=1").body.find("estensione .xml"), std::string::npos);
  EXPECT_NE(c.get("/persone?import_error=2").body.find("non è un XML valido"), std::string::npos);

  // Signed out: to the sign-in page before the file is looked at.
  auto anonymous = f.client();
  EXPECT_EQ(upload(anonymous, kRoute, good).header("location"), "/login");
}

TEST(ImportPersone, AFailureInTheMiddleStoresNothingOfTheFile) {
  AppFixture f;
  import_test::fail_inserts(f, "persone", "NEW.cognome = 'Guasto'");
  auto c = f.signed_in();
  auto r = upload(c, kRoute,
                  file("<persona><cognome>Primo</cognome></persona><persona><cognome>Guasto</cognome></persona>"
                       "<persona><cognome>Terzo</cognome></persona>"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone"), 0);
}

}  // namespace

namespace {

class Steps : public novatrio::Progress {
 public:
  void step(std::string label, std::uint64_t, std::string) override { labels.push_back(std::move(label)); }
  void advance(std::uint64_t) override {}
  std::vector<std::string> labels;
};

std::vector<std::int64_t> searched(AppFixture& f, const std::string& q) {
  auto db = f.db();
  std::vector<std::int64_t> ids;
  for (const auto& p : novatrio::search_persone(db, q, "", "").rows) ids.push_back(p.id);
  return ids;
}

}  // namespace

// The people search finds the imported people once the import's job ends:
// the import indexes them after its commit, as a step of its own.
TEST(ImportPersone, ImportedPeopleAreFoundOnceTheJobEnds) {
  AppFixture f;
  auto c = f.signed_in();
  std::string people;
  for (int i = 0; i < 3000; ++i)
    people += "<persona><cognome>Quercioli" + std::to_string(i) + "</cognome><nome>Ada</nome></persona>";
  ASSERT_EQ(upload(c, kRoute, file(people)).status, 303);
  const auto last = by(f, "cognome", "Quercioli2999")->id;
  for (const char* q : {"quercioli2999", "Quercioli2999", "qu"}) {
    auto ids = searched(f, q);
    EXPECT_NE(std::find(ids.begin(), ids.end(), last), ids.end()) << q;
  }
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone_ricerca"), count(f, "SELECT COUNT(*) FROM persone"));
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone_ricerca_backlog"), 0);

  Steps steps;
  auto db = f.db();
  novatrio::import_persone_xml(db, file("<persona><cognome>Ultima</cognome></persona>"), steps);
  EXPECT_EQ(steps.labels.back(), "Indicizzazione per la ricerca");
}

// Imported people the index had not reached when the program stopped are
// found meanwhile through the backlog, and indexed at the next start.
TEST(ImportPersone, PeopleLeftToIndexByAStopAreIndexedAtTheNextStart) {
  AppFixture f;
  {
    auto db = f.db();
    db.begin_write();
    platform::sql::without_trigram_index(db, novatrio::persone_search_index(), [&] {
      for (int i = 0; i < 50; ++i) db.exec("INSERT INTO persone (cognome) VALUES (?)", "Sospeso" + std::to_string(i));
    });
    db.commit();
  }
  const auto id = by(f, "cognome", "Sospeso49")->id;
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone_ricerca WHERE rowid = " + std::to_string(id)), 0);
  EXPECT_EQ(searched(f, "sospeso49"), (std::vector<std::int64_t>{id}));
  novatrio::init_db(*f.app->db);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone_ricerca_backlog"), 0);
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM persone_ricerca WHERE rowid = " + std::to_string(id)), 1);
  EXPECT_EQ(searched(f, "sospeso49"), (std::vector<std::int64_t>{id}));
}
