// The practices import through the real server: the fields of a practice,
// the parties found by name, numbers already used, the one log entry, and
// nothing stored when the file or the database fails.
#include "app/registry/import_pratiche.h"

#include <gtest/gtest.h>

#include "app/registry/models_registry.h"
#include "import_support.h"

namespace {

using apptest::AppFixture;
using import_test::count;
using import_test::upload;
using novatrio::Persona;
using novatrio::Pratica;
using platform::Json;

constexpr const char* kRoute = "/pratiche/import_xml";

std::string file(const std::string& practices) { return "<pratiche>" + practices + "</pratiche>"; }

std::string pratica(const std::string& numero, const std::string& rest = {}) {
  return "<pratica><numero>" + numero + "</numero>" + rest + "</pratica>";
}

std::int64_t add_persona(AppFixture& f, std::optional<std::string> cognome, std::optional<std::string> nome,
                         std::optional<std::string> denominazione = {}) {
  auto db = f.db();
  Persona p;
  p.cognome = std::move(cognome);
  p.nome = std::move(nome);
  p.denominazione = std::move(denominazione);
  novatrio::persone_table().insert(db, p);
  db.commit();
  return p.id;
}

Pratica by_numero(AppFixture& f, std::int64_t numero) {
  auto db = f.db();
  auto p = novatrio::pratiche_table().select_one(db, "WHERE numero = ?", numero);
  if (!p) throw std::runtime_error("practice " + std::to_string(numero) + " missing");
  return *p;
}

// Person ids linked on one side of practice `numero`, in link order.
std::vector<std::int64_t> linked(AppFixture& f, const char* table, std::int64_t numero) {
  auto db = f.db();
  std::vector<std::int64_t> out;
  for (const auto& r : db.query(std::string("SELECT persona_id FROM ") + table +
                                    " WHERE pratica_id = (SELECT id FROM pratiche WHERE numero = ?) ORDER BY id",
                                numero))
    out.push_back(r.get<std::int64_t>(0));
  return out;
}

std::vector<Json> import_logs(AppFixture& f) {
  auto db = f.db();
  std::vector<Json> out;
  for (const auto& r : db.query("SELECT entita, entita_id, dettagli, utente_id FROM log_operazioni "
                                "WHERE azione = 'import_pratiche_xml' ORDER BY id"))
    out.push_back(Json{{"entita", r.get<std::string>(0)},
                       {"entita_id", r.is_null(1) ? Json(nullptr) : Json(r.get<std::int64_t>(1))},
                       {"dettagli", Json::parse(r.get<std::string>(2))},
                       {"utente_id", r.get<std::int64_t>(3)}});
  return out;
}

TEST(ImportPratiche, ValueOfTheLawsuit) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> euros;
  } cases[] = {
      {"1.234,56", 1234},
      {"1500", 1500},
      {"1500.50", 1500},
      {"1500.5", 1500},
      {"1.500", 1500},
      {"1.234.567", 1234567},
      {"1.2345", 12345},
      {" 25.000,00 ", 25000},
      {"1500,", 1500},
      {"-1.234,99", -1234},
      {"0,99", 0},
      {"1e3", 1000},
      {"abc", {}},
      {"", {}},
      {"   ", {}},
      {"1,2,3", {}},
      {"inf", {}},
      {"nan", {}},
      {"12.345.678.901,00", {}},  // beyond the amounts kept
  };
  for (const auto& c : cases) EXPECT_EQ(novatrio::read_valore_causa(c.text), c.euros) << c.text;
}

TEST(ImportPratiche, ReadsEachPracticeAndItsState) {
  AppFixture f;
  auto c = f.signed_in();
  auto r = upload(c, kRoute,
                  file(pratica(" 10 ",
                               "<status>In Corso </status><curia> Tribunale di Roma </curia>"
                               "<valore>1.234,56</valore><rg_numero>4512</rg_numero><rg_anno>2023</rg_anno>") +
                       pratica("11",
                               "<status>archiviata</status><valore>abc</valore><rg_numero>0</rg_numero>"
                               "<rg_anno>-3</rg_anno>") +
                       pratica("12", "<curia></curia><rg_anno>0</rg_anno><valore>1500.50</valore>") +
                       pratica("13", "<status>in archivio</status>") +
                       // Numbers that are not whole practice numbers are passed over uncounted.
                       pratica("abc") + pratica("14.0") + pratica("") + pratica("0") + "<pratica/>"),
                  "pratiche.xml");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/pratiche?import_ok=1&created=4&skipped=0");
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratiche"), 4);

  Pratica p10 = by_numero(f, 10);
  EXPECT_TRUE(p10.in_corso);
  EXPECT_EQ(p10.curia, " Tribunale di Roma ");  // as written
  EXPECT_EQ(p10.valore_causa, 1234);
  EXPECT_EQ(p10.rg_numero, 4512);
  EXPECT_EQ(p10.rg_anno, 2023);
  auto admin = count(f, "SELECT id FROM utenti");
  EXPECT_EQ(p10.creato_da_id, admin);
  EXPECT_EQ(p10.responsabile_id, admin);

  Pratica p11 = by_numero(f, 11);
  EXPECT_FALSE(p11.in_corso);
  EXPECT_FALSE(p11.valore_causa);
  EXPECT_FALSE(p11.rg_numero);
  EXPECT_FALSE(p11.rg_anno);

  Pratica p12 = by_numero(f, 12);
  EXPECT_TRUE(p12.in_corso);  // no status
  EXPECT_FALSE(p12.curia);
  EXPECT_FALSE(p12.rg_anno);
  EXPECT_EQ(p12.valore_causa, 1500);
  EXPECT_FALSE(by_numero(f, 13).in_corso);

  // No chat channel, and one log entry for the whole file.
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM chat_channels WHERE pratica_id IS NOT NULL"), 0);
  auto logs = import_logs(f);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["entita"], "Pratica");
  EXPECT_EQ(logs[0]["entita_id"], nullptr);
  EXPECT_EQ(logs[0]["utente_id"], admin);
  EXPECT_EQ(logs[0]["dettagli"], (Json{{"file", "pratiche.xml"}, {"created", 4}, {"skipped_existing", 0}}));
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM log_operazioni"), 1);

  auto page = c.get("/pratiche?import_ok=1&created=4&skipped=0");
  EXPECT_NE(page.body.find("Importazione completata: 4 pratiche create, 0 saltate"), std::string::npos);
}

TEST(ImportPratiche, FindsClientsAndCounterpartiesByName) {
  AppFixture f;
  add_persona(f, "Rossi", "Mario");
  auto rossi_srl = add_persona(f, {}, {}, "Rossi Mario");  // an exact denominazione wins over the split
  auto alfa = add_persona(f, {}, {}, "Alfa Costruzioni Srl");
  auto bianchi = add_persona(f, "Bianchi", "Anna");
  auto c = f.signed_in();
  auto r = upload(c, kRoute,
                  file(pratica("1",
                               "<clienti><cliente id=\"99\"><nome>Rossi Mario</nome></cliente>"
                               "<cliente><nome> Rossi Mario </nome></cliente>"  // the same person: one link
                               "<cliente><nome>Bianchi Anna</nome></cliente>"
                               "<cliente><nome>Nessuno Trovato</nome></cliente><cliente/></clienti>"
                               "<controparti><controparte><nome>Costruzioni</nome></controparte>"
                               "<controparte><nome>Bianchi Anna</nome></controparte></controparti>"
                               // Only the first group of each side is read.
                               "<clienti><cliente><nome>Alfa Costruzioni Srl</nome></cliente></clienti>") +
                       pratica("2",
                               "<clienti><cliente><nome>Bianchi Anna</nome></cliente></clienti>"
                               "<altri><cliente><nome>Rossi Mario</nome></cliente></altri>")));
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(linked(f, "pratica_clienti", 1), (std::vector<std::int64_t>{rossi_srl, bianchi}));
  EXPECT_EQ(linked(f, "pratica_controparti", 1), (std::vector<std::int64_t>{alfa, bianchi}));
  EXPECT_EQ(linked(f, "pratica_clienti", 2), (std::vector<std::int64_t>{bianchi}));
  EXPECT_TRUE(linked(f, "pratica_controparti", 2).empty());
}

TEST(ImportPratiche, NumbersAlreadyUsedAreSkippedAndCounted) {
  AppFixture f;
  auto c = f.signed_in();
  const std::string export_file = file(pratica("5") + pratica("6") + pratica("5", "<status>chiusa</status>"));
  auto first = upload(c, kRoute, export_file);
  EXPECT_EQ(first.header("location"), "/pratiche?import_ok=1&created=2&skipped=1");
  EXPECT_TRUE(by_numero(f, 5).in_corso);  // the first of the file stands

  // Every number exists: nothing created, one more log entry all the same.
  auto second = upload(c, kRoute, export_file, "di nuovo.xml");
  EXPECT_EQ(second.header("location"), "/pratiche?import_ok=1&created=0&skipped=3");
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratiche"), 2);
  auto logs = import_logs(f);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1]["dettagli"], (Json{{"file", "di nuovo.xml"}, {"created", 0}, {"skipped_existing", 3}}));
}

TEST(ImportPratiche, AFileThatIsNotXmlIsRefusedWithTheReason) {
  AppFixture f;
  auto c = f.signed_in();
  struct Case {
    const char* name;
    std::string data;
    const char* detail;
  } cases[] = {
      {"not well-formed", "<pratiche>\n<pratica><numero>1</numero></pratiche>",
       "XML non valido: tag di chiusura che non corrisponde al tag aperto (riga 2"},
      {"external entity",
       "<!DOCTYPE p [<!ENTITY x SYSTEM \"/etc/passwd\">]><pratiche>" + pratica("1", "<curia>&x;</curia>") +
           "</pratiche>",
       "XML non valido: il file dichiara delle entità"},
      {"not XML at all", "numero;status\n1;in corso\n", "XML non valido: "},
  };
  for (const auto& k : cases) {
    auto r = upload(c, kRoute, k.data, "p.txt");  // no check of the name
    EXPECT_EQ(r.status, 400) << k.name;
    EXPECT_EQ(r.json()["detail"].get<std::string>().rfind(k.detail, 0), 0u) << k.name << ": " << r.body;
  }
  EXPECT_EQ(c.post_multipart(kRoute, {}, {}).status, 400);
  EXPECT_EQ(import_test::stored_rows(f), 0);
}

TEST(ImportPratiche, AFailureInTheMiddleStoresNothingOfTheFile) {
  AppFixture f;
  add_persona(f, {}, {}, "Alfa Srl");
  auto before = import_test::stored_rows(f);
  import_test::fail_inserts(f, "pratica_controparti", "1");
  auto c = f.signed_in();
  auto r = upload(c, kRoute,
                  file(pratica("1") +
                       pratica("2",
                               "<controparti><controparte><nome>Alfa Srl</nome></controparte>"
                               "</controparti>") +
                       pratica("3")));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(import_test::stored_rows(f), before);
}

TEST(ImportPratiche, UploadPage) {
  AppFixture f;
  auto c = f.signed_in();
  auto page = c.get(kRoute);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("action=\"/pratiche/import_xml\""), std::string::npos);
  EXPECT_NE(page.body.find("enctype=\"multipart/form-data\""), std::string::npos);
  EXPECT_NE(c.get("/pratiche").body.find("action=\"/pratiche/import_xml\""), std::string::npos);
  auto anonymous = f.client();
  EXPECT_EQ(anonymous.get(kRoute).header("location"), "/login");
  EXPECT_EQ(upload(anonymous, kRoute, file(pratica("1"))).header("location"), "/login");
  EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pratiche"), 0);
}

}  // namespace
