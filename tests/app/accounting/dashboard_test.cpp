// The accounting dashboard: year selection, the sums and counts of fee notes
// and invoices, clients, practices, cash received, the latest records, the
// page itself and its chart script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/accounting/models_contabilita.h"
#include "app/accounting/dashboard_routes.h"
#include "app_fixture.h"

namespace {

using novatrio::DocumentoOnorario;
using novatrio::documenti_onorari_table;
using platform::money::Decimal;
using platform::util::Date;
namespace jinja = platform::jinja;

const Date kToday(2025, 6, 15);
Date days_ago(int n) { return kToday - std::chrono::days(n); }

class Dashboard : public ::testing::Test {
 protected:
  apptest::AppFixture f;

  jinja::Map ctx(std::string_view anno = "") {
    auto db = f.db();
    return novatrio::dashboard_context(db, kToday, anno);
  }

  struct Doc {
    const char* tipo = "parcella";
    std::optional<std::int64_t> anno = 2025;
    std::optional<const char*> totale = std::nullopt;
    std::optional<const char*> incassato = std::nullopt;
    std::optional<Date> data = Date(2025, 1, 10);
    std::optional<std::int64_t> persona_id = std::nullopt;
    std::optional<std::int64_t> numero = std::nullopt;  // the next one by default
  };
  std::int64_t doc(const Doc& spec) {
    DocumentoOnorario d;
    d.tipo = spec.tipo;
    d.stato = novatrio::documento_stato::bozza;
    d.anno = spec.anno;
    d.numero = spec.numero ? spec.numero : std::optional<std::int64_t>(++numero_);
    d.data_documento = spec.data;
    if (spec.totale) d.totale = *Decimal::parse(*spec.totale);
    if (spec.incassato) d.importo_incassato = *Decimal::parse(*spec.incassato);
    d.persona_id = spec.persona_id;
    auto db = f.db();
    documenti_onorari_table().insert(db, d);
    db.commit();
    return d.id;
  }
  void exec(const std::string& sql) {
    auto db = f.db();
    db.exec(sql);
    db.commit();
  }
  std::int64_t persona(const std::string& cognome, bool cliente = true) {
    novatrio::Persona p;
    p.cognome = cognome;
    p.nome = "Anna";
    p.is_cliente = cliente;
    auto db = f.db();
    novatrio::persone_table().insert(db, p);
    db.commit();
    return p.id;
  }

  std::int64_t numero_ = 0;
};

std::string text(const jinja::Map& m, std::string_view key) {
  jinja::Value v = m.get(key);
  EXPECT_TRUE(v.is_string()) << key;
  return v.is_string() ? v.as_string() : "<" + v.str() + ">";
}
std::int64_t integer(const jinja::Map& m, std::string_view key) {
  jinja::Value v = m.get(key);
  EXPECT_TRUE(v.is_int()) << key;
  return v.is_int() ? v.as_int() : -1;
}
std::vector<std::int64_t> ids(const jinja::Map& m, std::string_view key) {
  std::vector<std::int64_t> out;
  for (const auto& v : m.get(key).as_list()) out.push_back(v.as_map().get("id").as_int());
  return out;
}

// The seven figures of one kind: prefix "" for fee notes, "fatture_" for invoices.
struct Figures {
  std::string emesso, incassato, residuo;
  std::int64_t emesse, pagate, non_pagate, scadute;
};
Figures figures(const jinja::Map& m, const std::string& p) {
  return {text(m, p + "totale_emesso"),  text(m, p + "totale_incassato"), text(m, p + "totale_residuo"),
          integer(m, p + "count_emesse"), integer(m, p + "count_pagate"),  integer(m, p + "count_non_pagate"),
          integer(m, p + "count_scadute")};
}
void expect_figures(const Figures& got, const Figures& want) {
  EXPECT_EQ(got.emesso, want.emesso);
  EXPECT_EQ(got.incassato, want.incassato);
  EXPECT_EQ(got.residuo, want.residuo);
  EXPECT_EQ(got.emesse, want.emesse);
  EXPECT_EQ(got.pagate, want.pagate);
  EXPECT_EQ(got.non_pagate, want.non_pagate);
  EXPECT_EQ(got.scadute, want.scadute);
}
const Figures kNothing{"0.00", "0.00", "0.00", 0, 0, 0, 0};

TEST_F(Dashboard, EmptyDatabaseShowsZerosAndTheCurrentYear) {
  auto m = ctx();
  EXPECT_EQ(integer(m, "anno_corrente"), 2025);
  EXPECT_FALSE(m.get("filtro_tutti").as_bool());
  EXPECT_TRUE(m.get("anni_disponibili").as_list().empty());
  EXPECT_EQ(text(m, "today"), "2025-06-15");
  EXPECT_EQ(text(m, "data_limite_scaduto"), "2025-05-16");
  expect_figures(figures(m, ""), kNothing);
  expect_figures(figures(m, "fatture_"), kNothing);
  for (const char* k : {"persone_clienti_totali", "clienti_attivi_12m", "pratiche_in_corso", "pratiche_totali"})
    EXPECT_EQ(integer(m, k), 0) << k;
  EXPECT_EQ(text(m, "valore_causa_medio"), "0.00");
  EXPECT_EQ(text(m, "incassi_ultimo_mese"), "0.00");
  for (const char* k : {"ultime_parcelle", "ultime_fatture", "persone_recenti", "ultime_persone", "pratiche_recenti",
                        "ultime_pratiche"})
    EXPECT_TRUE(m.get(k).as_list().empty()) << k;
}

TEST_F(Dashboard, OneDocumentAtATimeForBothKinds) {
  struct Case {
    const char* name;
    std::optional<const char*> totale, incassato;
    std::optional<Date> data;
    Figures want;
  };
  const Case cases[] = {
      {"no total: ignored", std::nullopt, "10.00", days_ago(90), kNothing},
      {"collected above the total adds the total", "100.00", "150.00", days_ago(90),
       {"100.00", "100.00", "0.00", 1, 1, 0, 0}},
      {"exactly 30 days ago: overdue", "1229.12", "229.12", days_ago(30), {"1229.12", "229.12", "1000.00", 1, 0, 1, 1}},
      {"29 days ago: not yet overdue", "1229.12", "229.12", days_ago(29), {"1229.12", "229.12", "1000.00", 1, 0, 1, 0}},
      {"nothing collected", "50.00", std::nullopt, days_ago(90), {"50.00", "0.00", "50.00", 1, 0, 1, 1}},
      {"undated: never overdue", "50.00", std::nullopt, std::nullopt, {"50.00", "0.00", "50.00", 1, 0, 1, 0}},
      {"zero total, nothing collected: paid", "0.00", std::nullopt, days_ago(90), {"0.00", "0.00", "0.00", 1, 1, 0, 0}},
      {"collected exactly", "80.50", "80.50", days_ago(90), {"80.50", "80.50", "0.00", 1, 1, 0, 0}},
  };
  for (const char* tipo : {"parcella", "fattura"}) {
    const std::string mine = tipo == std::string("parcella") ? "" : "fatture_";
    const std::string other = mine.empty() ? "fatture_" : "";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tipo) + ": " + c.name);
      std::int64_t id = doc({.tipo = tipo, .totale = c.totale, .incassato = c.incassato, .data = c.data});
      auto m = ctx();
      expect_figures(figures(m, mine), c.want);
      expect_figures(figures(m, other), kNothing);
      exec("DELETE FROM documenti_onorari WHERE id = " + std::to_string(id));
    }
  }
}

TEST_F(Dashboard, TotalsAddUpOverManyDocumentsAndIgnoreCreditNotes) {
  doc({.totale = "100.00", .incassato = "150.00"});
  doc({.totale = "1229.12", .incassato = "229.12", .data = days_ago(30)});
  doc({.totale = "0.10"});
  doc({.totale = "0.20", .incassato = "0.05", .data = days_ago(29)});
  doc({.incassato = "999.00"});
  doc({.tipo = "nota_credito", .totale = "500.00"});
  auto m = ctx();
  // Issued 1329.42 = collected 329.17 + outstanding 1000.25.
  expect_figures(figures(m, ""), {"1329.42", "329.17", "1000.25", 4, 1, 3, 2});
  expect_figures(figures(m, "fatture_"), kNothing);
}

// A value stored out of the columns' range by other means leaves the page
// working: the document counts as if it had no total, nothing collected.
TEST_F(Dashboard, AmountsOutOfRangeInTheDatabaseDoNotBreakThePage) {
  doc({.totale = "100.00", .incassato = "40.00"});
  doc({.totale = "123456789012345678901234567", .incassato = "1.00"});
  doc({.totale = "50.00", .incassato = "-99999999999999999999999"});
  exec("INSERT INTO movimenti_contabili (tipo, importo, data_movimento) VALUES"
       " ('entrata', '123456789012345678901234567.00', '2025-06-10'), ('entrata', '5.00', '2025-06-11')");
  exec("INSERT INTO pratiche (numero, in_corso, valore_causa) VALUES (1, 1, 9223372036854775807), (2, 1, 9223372036854775807)");
  auto m = ctx();
  expect_figures(figures(m, ""), {"150.00", "40.00", "110.00", 2, 0, 2, 2});
  EXPECT_EQ(text(m, "incassi_ultimo_mese"), "5.00");
  EXPECT_EQ(text(m, "valore_causa_medio"), "9223372036854775807.00");
  auto page = f.signed_in().get("/contabilita/dashboard");
  EXPECT_EQ(page.status, 200);
}

TEST_F(Dashboard, YearSelection) {
  doc({.anno = 2023, .totale = "1.00", .data = Date(2023, 3, 1)});
  doc({.anno = 2024, .totale = "10.00", .data = Date(2024, 3, 1)});
  doc({.anno = 2025, .totale = "100.00"});
  doc({.anno = std::nullopt, .totale = "1000.00"});
  doc({.tipo = "fattura", .anno = 2022, .totale = "7.00", .data = Date(2022, 3, 1)});
  doc({.tipo = "fattura", .anno = 2025, .totale = "70.00"});
  struct Case {
    const char* anno;
    std::optional<std::int64_t> selected;
    const char* parcelle, *fatture;
  };
  const Case cases[] = {
      {"", 2025, "100.00", "70.00"},        {"2024", 2024, "10.00", "0.00"},
      {"2022", 2022, "0.00", "7.00"},       {"abc", 2025, "100.00", "70.00"},
      {"2024x", 2025, "100.00", "70.00"},   {"tutti", std::nullopt, "1111.00", "77.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("anno=") + c.anno);
    auto m = ctx(c.anno);
    if (c.selected) EXPECT_EQ(integer(m, "anno_corrente"), *c.selected);
    else EXPECT_TRUE(m.get("anno_corrente").is_none());
    EXPECT_EQ(m.get("filtro_tutti").as_bool(), !c.selected);
    EXPECT_EQ(text(m, "totale_emesso"), c.parcelle);
    EXPECT_EQ(text(m, "fatture_totale_emesso"), c.fatture);
    // The fee notes' years only, latest first, whatever the selection.
    std::vector<std::int64_t> anni;
    for (const auto& v : m.get("anni_disponibili").as_list()) anni.push_back(v.as_int());
    EXPECT_EQ(anni, (std::vector<std::int64_t>{2025, 2024, 2023}));
  }
}

TEST_F(Dashboard, LatestFiveByDateThenIdUndatedLast) {
  std::int64_t rossi = persona("Rossi");
  std::int64_t undated = doc({.data = std::nullopt});
  std::int64_t a = doc({.data = Date(2025, 3, 1), .persona_id = rossi, .numero = 7});
  std::int64_t b = doc({.data = Date(2025, 5, 1)});
  std::int64_t c = doc({.data = Date(2025, 3, 1)});  // same date as a, higher id
  std::int64_t d = doc({.data = Date(2025, 1, 1)});
  doc({.data = Date(2024, 12, 31)});
  std::int64_t old_year = doc({.anno = 2024, .data = Date(2025, 6, 1)});
  std::int64_t fattura = doc({.tipo = "fattura", .data = Date(2025, 2, 1)});

  auto m = ctx();
  EXPECT_EQ(ids(m, "ultime_parcelle"), (std::vector<std::int64_t>{b, c, a, d, ids(m, "ultime_parcelle")[4]}));
  EXPECT_NE(ids(m, "ultime_parcelle")[4], undated);
  EXPECT_EQ(ids(m, "ultime_fatture"), std::vector<std::int64_t>{fattura});
  // The page values carry the readable number and the client.
  jinja::Value first_a = m.get("ultime_parcelle").as_list()[2];
  EXPECT_EQ(first_a.as_map().get("numero_per_anno").as_string(), "7/2025");
  EXPECT_EQ(first_a.as_map().get("cliente_label").as_string(), "Rossi Anna");

  auto all = ctx("tutti");
  EXPECT_EQ(ids(all, "ultime_parcelle")[0], old_year);

  exec("DELETE FROM documenti_onorari WHERE data_documento < '2025-03-01' AND tipo = 'parcella'");
  EXPECT_EQ(ids(ctx(), "ultime_parcelle"), (std::vector<std::int64_t>{b, c, a, undated}));
}

TEST_F(Dashboard, AverageValueOfPracticesInProgress) {
  exec("INSERT INTO pratiche (numero, in_corso, valore_causa) VALUES (1, 0, 9999), (2, 1, NULL)");
  auto m = ctx();
  EXPECT_EQ(integer(m, "pratiche_in_corso"), 1);
  EXPECT_EQ(integer(m, "pratiche_totali"), 2);
  EXPECT_EQ(text(m, "valore_causa_medio"), "0.00");

  exec("INSERT INTO pratiche (numero, in_corso, valore_causa) VALUES (3, 1, 1000), (4, 1, 2001)");
  m = ctx();
  EXPECT_EQ(integer(m, "pratiche_in_corso"), 3);
  EXPECT_EQ(integer(m, "pratiche_totali"), 4);
  EXPECT_EQ(text(m, "valore_causa_medio"), "1500.50");
}

TEST_F(Dashboard, ClientsActiveInTheLast365DaysOverBothKindsAndAnyYear) {
  std::int64_t p1 = persona("Uno"), p2 = persona("Due"), p3 = persona("Tre"), p4 = persona("Quattro");
  persona("Controparte", false);
  doc({.anno = 2020, .data = days_ago(365), .persona_id = p1});  // boundary day, year outside the selection
  doc({.tipo = "fattura", .data = days_ago(10), .persona_id = p1});  // the same client again
  doc({.tipo = "fattura", .data = days_ago(100), .persona_id = p2});
  doc({.data = days_ago(366), .persona_id = p3});                   // one day too early
  doc({.tipo = "nota_credito", .data = days_ago(5), .persona_id = p4});
  doc({.data = days_ago(1)});                                       // no client
  auto m = ctx("2019");
  EXPECT_EQ(integer(m, "persone_clienti_totali"), 4);
  EXPECT_EQ(integer(m, "clienti_attivi_12m"), 2);
}

TEST_F(Dashboard, MoneyReceivedFromCashBookEntriesOfTheLast30Days) {
  exec("INSERT INTO movimenti_contabili (data_movimento, tipo, importo) VALUES"
       " ('2025-05-16', 'entrata', '100.10'), ('2025-06-15', 'entrata', '0.20'),"
       " ('2025-05-15', 'entrata', '5000.00'), ('2025-06-01', 'uscita', '300.00')");
  // A fully paid document adds nothing: payments on documents are not movements.
  doc({.totale = "400.00", .incassato = "400.00", .data = days_ago(1)});
  EXPECT_EQ(text(ctx(), "incassi_ultimo_mese"), "100.30");
}

TEST_F(Dashboard, RecentPeopleAndPractices) {
  std::vector<std::int64_t> people;
  for (const char* n : {"A", "B", "C", "D", "E", "F"}) people.push_back(persona(n));
  exec("INSERT INTO pratiche (numero, created_at) VALUES (1, '2025-01-01 10:00:00'), (2, '2025-03-01 10:00:00'),"
       " (3, '2024-01-01 10:00:00'), (4, '2025-02-01 10:00:00'), (5, '2025-02-01 10:00:00'), (6, '2023-01-01 10:00:00')");
  auto m = ctx();
  const std::vector<std::int64_t> latest_people(people.rbegin(), people.rbegin() + 5);
  EXPECT_EQ(ids(m, "persone_recenti"), latest_people);
  EXPECT_EQ(ids(m, "ultime_persone"), latest_people);
  std::vector<std::int64_t> numbers;
  for (const auto& v : m.get("pratiche_recenti").as_list()) numbers.push_back(v.as_map().get("numero").as_int());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{2, 5, 4, 1, 3}));
  EXPECT_EQ(ids(m, "ultime_pratiche"), ids(m, "pratiche_recenti"));
}

// --- the page -------------------------------------------------------------

bool has(const std::string& body, const std::string& s) { return body.find(s) != std::string::npos; }

TEST_F(Dashboard, PageShowsTheFiguresAndLinksBehindTheSessionGuard) {
  EXPECT_EQ(f.client().get("/contabilita/dashboard").status, 303);

  const Date today = platform::util::local_today();
  std::int64_t cliente = persona("<b>Bianchi</b>");
  std::int64_t parcella = doc({.anno = today.year(), .totale = "1229.12", .incassato = "229.12",
                               .data = today - std::chrono::days(40), .persona_id = cliente});
  std::int64_t fattura = doc({.tipo = "fattura", .anno = today.year(), .totale = "100.00", .incassato = "100.00",
                              .data = today});
  exec("INSERT INTO pratiche (id, numero, in_corso, valore_causa) VALUES (42, 9, 1, 2500)");

  auto c = f.signed_in();
  auto r = c.get("/contabilita/dashboard");
  ASSERT_EQ(r.status, 200);
  const std::string& b = r.body;
  EXPECT_TRUE(has(b, "1.229,12 €")) << "issued";
  EXPECT_TRUE(has(b, "1.000,00 €")) << "outstanding";
  EXPECT_TRUE(has(b, "2.500,00 €")) << "average value";
  EXPECT_TRUE(has(b, "href=\"/contabilita/parcelle/" + std::to_string(parcella) + "\""));
  EXPECT_TRUE(has(b, "href=\"/contabilita/fatture/" + std::to_string(fattura) + "\""));
  EXPECT_TRUE(has(b, "href=\"/persone/" + std::to_string(cliente) + "/edit\""));
  EXPECT_TRUE(has(b, "href=\"/pratiche/42/edit\""));
  EXPECT_TRUE(has(b, "&lt;b&gt;Bianchi&lt;/b&gt;"));
  EXPECT_FALSE(has(b, "<b>Bianchi"));
  EXPECT_TRUE(has(b, "<option value=\"tutti\">Tutti gli anni</option>"));
  EXPECT_TRUE(has(b, "<option value=\"" + std::to_string(today.year()) + "\" selected>"));
  EXPECT_TRUE(has(b, "<script src=\"/static/vendor/chartjs/chart.umd.js\"></script>"));

  // The chart figures travel as JSON, not as script text.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(b, m, std::regex("id=\"cruscotto-dati\">([^<]*)</script>")));
  auto dati = testkit::Json::parse(m[1].str());
  EXPECT_EQ(dati["parcelle"], testkit::Json::parse(R"(["1229.12", "229.12", "1000.00"])"));
  EXPECT_EQ(dati["fatture_count"], testkit::Json::parse("[1, 0, 0]"));

  auto tutti = c.get("/contabilita/dashboard?anno=tutti");
  ASSERT_EQ(tutti.status, 200);
  EXPECT_TRUE(has(tutti.body, "<option value=\"tutti\" selected>Tutti gli anni</option>"));
  EXPECT_EQ(c.get("/contabilita/dashboard?anno=abc").status, 200);
}

TEST_F(Dashboard, ChartScriptIsServedFromTheStagedStaticFolder) {
  // The fixture serves the repository's static folder; the vendor files exist
  // only in the build's staged copy, so point the same path there.
  namespace fs = std::filesystem;
  const fs::path staged = fs::path(NOVATRIO_BINARY_DIR) / "resources" / "app" / "static";
  if (!fs::exists(staged / "vendor" / "chartjs" / "chart.umd.js")) {
    if (NOVATRIO_ALLOW_MISSING_VENDOR) {
      GTEST_SKIP() << "built without the front-end packages (NOVATRIO_ALLOW_MISSING_VENDOR): run `make deps` and "
                      "build again";
    }
    FAIL() << "front-end packages not staged in " << staged << ": run `make deps` and build again";
  }
  const fs::path link = f.tmp.path() / "resources" / "app" / "static";
  fs::remove(link);
  fs::create_directory_symlink(staged, link);

  auto r = f.client().get("/static/vendor/chartjs/chart.umd.js");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.header("content-type").value_or(""), "javascript"));
  EXPECT_TRUE(has(r.body.substr(0, 200), "Chart.js v"));
}

}  // namespace
