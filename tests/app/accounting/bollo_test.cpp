// The stamp duty on documents without VAT: when the amounts call for it,
// how the settings apply it, how it reaches the total through both forms,
// the invoice generated from a fee note, the pages, the PDF and the
// electronic invoice, and the upgrade of a database stored without it.
#include <gtest/gtest.h>

#include <regex>

#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/core/database.h"
#include "app/office/office.h"
#include "app/accounting/models_contabilita.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "fatturapa_support.h"
#include "platform/sql/rebuild.h"

namespace {

namespace documenti = novatrio::documenti;
using namespace contabilita_test;
using fatturapa_test::texts;
using fatturapa_test::Texts;
using novatrio::DocumentoOnorario;
using novatrio::ImpostazioniContabilita;
using testkit::Fields;

ImpostazioniContabilita impostazioni(const char* regime, const char* bollo) {
  ImpostazioniContabilita s = fatturapa_test::office();
  s.regime_fiscale = regime;
  s.bollo_modalita = bollo;
  return s;
}

TEST(Bollo, WhenTheAmountsCallForIt) {
  const struct {
    const char* name;
    const char* regime;
    const char* bollo;
    std::optional<const char*> iva, subtotale, imponibile, spese;
    std::optional<const char*> imposta;  // expected; empty: none
    bool a_carico_cliente;
  } cases[] = {
      {"forfettario oltre la soglia", "forfettario", "cliente", {}, "77.48", {}, {}, "2.00", true},
      {"esattamente la soglia", "forfettario", "cliente", {}, "77.47", {}, {}, {}, false},
      {"a carico dello studio", "forfettario", "studio", {}, "100.00", {}, {}, "2.00", false},
      {"non applicata", "forfettario", "no", {}, "100.00", {}, {}, {}, false},
      {"modalità sconosciuta", "forfettario", "forse", {}, "100.00", {}, {}, {}, false},
      {"ordinario con IVA", "ordinario", "cliente", "22.00", "100.00", {}, {}, {}, false},
      {"ordinario con IVA a zero", "ordinario", "cliente", "0.00", "100.00", {}, {}, "2.00", true},
      {"ordinario senza IVA", "ordinario", "cliente", {}, "100.00", {}, {}, "2.00", true},
      // A flat-rate document counts as without VAT, whatever was typed.
      {"forfettario con IVA scritta", "forfettario", "cliente", "22.00", "100.00", {}, {}, "2.00", true},
      {"senza subtotale: imponibile e spese", "forfettario", "cliente", {}, {}, "60.00", "20.00", "2.00", true},
      {"senza subtotale, sotto la soglia", "forfettario", "cliente", {}, {}, "60.00", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImpostazioniContabilita s = impostazioni(c.regime, c.bollo);
    DocumentoOnorario d;
    auto opt = [](std::optional<const char*> v) { return v ? std::optional(D(*v)) : std::nullopt; };
    d.iva = opt(c.iva);
    d.subtotale = opt(c.subtotale);
    d.imponibile = opt(c.imponibile);
    d.spese = opt(c.spese);
    d.imposta_bollo = D("9.99");  // whatever was there before
    d.bollo_a_carico_cliente = true;
    documenti::set_bollo(d, s);
    EXPECT_EQ(dec(d.imposta_bollo), c.imposta ? *c.imposta : "null");
    EXPECT_EQ(d.bollo_a_carico_cliente, c.a_carico_cliente);
  }
}

// The flat-rate arithmetic: 1000.00 of net fee is 1196.00 of document.
TEST(Bollo, CalculationsAddItToTheTotalOnlyWhenChargedToTheClient) {
  namespace fc = novatrio::fee_calc;
  for (const auto& [bollo, totale] :
       {std::pair{"cliente", "1198.00"}, std::pair{"studio", "1196.00"}, std::pair{"no", "1196.00"}}) {
    SCOPED_TRACE(bollo);
    ImpostazioniContabilita s = impostazioni("forfettario", bollo);
    DocumentoOnorario d;
    documenti::set_amounts(d, fc::_calc_from_compenso_netto(D("1000.00"), D("0"), s, s.regime()), s);
    EXPECT_EQ(dec(d.totale), totale);
    EXPECT_EQ(dec(d.subtotale), "1196.00");
  }

  // Backward: the total asked for includes the stamp duty when the
  // amounts call for it; near the threshold no such amounts exist, and the
  // stamp duty comes on top of the total asked for.
  ImpostazioniContabilita s = impostazioni("forfettario", "cliente");
  const struct {
    const char* asked;
    const char* netto;
    const char* totale;
  } back[] = {{"1198.00", "1000.00", "1198.00"}, {"79.00", "66.05", "81.00"}, {"50.00", "41.81", "50.00"}};
  for (const auto& b : back) {
    SCOPED_TRACE(b.asked);
    DocumentoOnorario d;
    documenti::set_amounts(d, documenti::calc_from_totale(D(b.asked), D("0"), s, s.regime(), {}), s);
    EXPECT_EQ(dec(d.compenso_netto), b.netto);
    EXPECT_EQ(dec(d.totale), b.totale);
  }
}

class BolloPages : public ::testing::Test {
protected:
  apptest::AppFixture f;
  testkit::Client c = f.signed_in();
  std::int64_t cliente = 0;

  void SetUp() override {
    ImpostazioniContabilita office = fatturapa_test::office();
    office.regime_fiscale = "forfettario";
    office.iva_percentuale_default.reset();
    fatturapa_test::store_settings(f, office);
    novatrio::Persona p = fatturapa_test::client();
    p.is_cliente = true;
    cliente = fatturapa_test::store_persona(f, p);
  }
  void set_bollo(const char* modalita) {
    auto db = f.db();
    ImpostazioniContabilita s = *novatrio::first_impostazioni(db);
    s.bollo_modalita = modalita;
    novatrio::contabilita_impostazioni_table().update(db, s);
    db.commit();
  }
  DocumentoOnorario get(std::int64_t id) {
    auto db = f.db();
    return *novatrio::documenti_onorari_table().get(db, id);
  }
  static std::int64_t id_in(const testkit::Reply& r, const std::string& kind) {
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 3000);
    std::smatch m;
    std::string loc = r.header("location").value_or("");
    if (!std::regex_search(loc, m, std::regex("/contabilita/" + kind + "/(\\d+)"))) return 0;
    return std::stoll(m[1]);
  }
  Fields fattura_form(const std::string& numero, const std::string& azione = "salva") const {
    return {{"numero", numero},
            {"anno", "2025"},
            {"data_documento", "2025-03-01"},
            {"persona_id", std::to_string(cliente)},
            {"compenso_netto", "1000.00"},
            {"use_rimborso", "on"},
            {"use_cassa", "on"},
            {"totale", "1198.00"},
            {"azione", azione}};
  }
};

TEST_F(BolloPages, SettingsPageStoresTheMode) {
  auto form = [](std::optional<std::string> bollo) {
    Fields f = {{"regime_fiscale", "forfettario"}};
    if (bollo) f.emplace_back("bollo_modalita", *bollo);
    return f;
  };
  for (const auto& [posted, stored] : {std::pair<std::optional<std::string>, std::string>{"cliente", "cliente"},
                                       {"studio", "studio"},
                                       {"si", "no"},
                                       {std::nullopt, "no"}}) {
    auto r = c.post_form("/contabilita/impostazioni", form(posted));
    EXPECT_EQ(r.status, 200);
    auto db = f.db();
    EXPECT_EQ(novatrio::first_impostazioni(db)->bollo_modalita, stored) << posted.value_or("(assente)");
    EXPECT_TRUE(has(r.body, "value=\"" + stored + "\" selected"));
  }
}

TEST_F(BolloPages, InvoiceFormDetailPdfAndElectronicFile) {
  // Off, the default: the figures are what they always were.
  auto plain = get(id_in(c.post_form("/contabilita/fatture/new", fattura_form("1")), "fatture"));
  EXPECT_EQ(dec(plain.totale), "1196.00");
  EXPECT_EQ(dec(plain.imposta_bollo), "null");

  set_bollo("cliente");
  // Calculating back from the total asked for, stamp duty included.
  auto calc = c.post_form("/contabilita/fatture/new", fattura_form("2", "calcola_da_totale"));
  EXPECT_EQ(calc.status, 200);
  EXPECT_EQ(input_value(calc.body, "compenso_netto"), "1.000,00");
  EXPECT_EQ(input_value(calc.body, "totale"), "1.198,00");
  EXPECT_TRUE(has(calc.body, "id=\"riga-bollo\""));
  EXPECT_TRUE(has(calc.body, "id=\"nota-bollo\""));

  const std::int64_t id = id_in(c.post_form("/contabilita/fatture/new", fattura_form("2")), "fatture");
  DocumentoOnorario d = get(id);
  EXPECT_EQ(dec(d.imposta_bollo), "2.00");
  EXPECT_TRUE(d.bollo_a_carico_cliente);
  EXPECT_EQ(dec(d.totale), "1198.00");

  const std::string base = "/contabilita/fatture/" + std::to_string(id);
  auto page = c.get(base);
  EXPECT_TRUE(has(page.body, "Imposta di bollo</th>"));
  EXPECT_TRUE(has(page.body, "id=\"fattura-totale\">1.198,00 €</td>"));
  EXPECT_TRUE(has(page.body, "addebitata al cliente e compresa nel totale."));

  auto xml = c.get(base + "/xml").body;
  EXPECT_EQ(texts(xml, "//DatiBollo/*"), (Texts{"SI", "2.00"}));
  EXPECT_EQ(texts(xml, "//DettaglioLinee[Descrizione='Imposta di bollo']/Natura"), Texts{"N1"});
  EXPECT_EQ(texts(xml, "//ImportoPagamento"), Texts{"1198.00"});
  fatturapa_test::expect_valid_file(xml, get(id));

  if (f.app->pdf) {
    std::string text = pdf_text(c.get(base + "/pdf").body, f.tmp.path());
    EXPECT_TRUE(std::regex_search(text, std::regex("Imposta di bollo +2,00 €"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Totale da pagare +1.198,00 €"))) << text;
  }

  // Borne by the office: declared, not in the total; an edit recomputes it.
  set_bollo("studio");
  id_in(c.post_form(base + "/edit", fattura_form("2")), "fatture");
  d = get(id);
  EXPECT_EQ(dec(d.imposta_bollo), "2.00");
  EXPECT_FALSE(d.bollo_a_carico_cliente);
  EXPECT_EQ(dec(d.totale), "1196.00");
  page = c.get(base);
  EXPECT_FALSE(has(page.body, "Imposta di bollo</th>"));
  EXPECT_TRUE(has(page.body, "a carico dello studio: non compresa nel totale."));
  xml = c.get(base + "/xml").body;
  EXPECT_EQ(texts(xml, "//DatiBollo/*"), (Texts{"SI", "2.00"}));
  EXPECT_EQ(texts(xml, "//DettaglioLinee[Descrizione='Imposta di bollo']"), Texts{});
  EXPECT_EQ(texts(xml, "//ImportoPagamento"), Texts{"1196.00"});
}

// Fee notes store their amounts as typed; the stamp duty is the server's.
// The typed total is taken to include the stamp duty the form showed (its
// hidden field), and leaves with the one its amounts call for.
TEST_F(BolloPages, FeeNoteTotalKeepsTheStampDutyItsAmountsCallFor) {
  set_bollo("cliente");
  Fields calc = {{"numero", "1"},
                 {"data_documento", "2025-03-01"},
                 {"persona_id", std::to_string(cliente)},
                 {"compenso_netto", "1000"},
                 {"attiva_rimborso", "1"},
                 {"attiva_cassa", "1"},
                 {"azione", "calcola_da_compenso"}};
  auto shown = c.post_form("/contabilita/parcelle/new", calc);
  EXPECT_EQ(input_value(shown.body, "totale"), "1.198,00");
  EXPECT_EQ(input_value(shown.body, "bollo_nel_totale"), "2.00");

  const Fields typed = {{"numero", "2"},         {"data_documento", "2025-03-01"}, {"compenso_netto", "1000.00"},
                        {"compenso", "1150.00"}, {"imponibile", "1196.00"},        {"cassa", "46.00"}};
  auto with = [&](Fields f, const Fields& more) {
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  const struct {
    const char* name;
    Fields more;
    const char* totale;  // stored
    const char* imposta;
  } cases[] = {
      {"calcolata e salvata",
       {{"subtotale", "1196.00"}, {"totale", "1198.00"}, {"bollo_nel_totale", "2.00"}},
       "1198.00",
       "2.00"},
      {"scritta senza il bollo", {{"subtotale", "1196.00"}, {"totale", "1196.00"}}, "1198.00", "2.00"},
      {"sotto la soglia, il bollo mostrato esce dal totale",
       {{"subtotale", "70.00"}, {"totale", "72.00"}, {"bollo_nel_totale", "2.00"}},
       "70.00",
       "null"},
      {"campo nascosto alterato",
       {{"subtotale", "1196.00"}, {"totale", "1196.00"}, {"bollo_nel_totale", "500"}},
       "1198.00",
       "2.00"},
  };
  int numero = 2;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fields form = with(typed, k.more);
    form[0].second = std::to_string(numero++);
    DocumentoOnorario d = get(id_in(c.post_form("/contabilita/parcelle/new", form), "parcelle"));
    EXPECT_EQ(dec(d.totale), k.totale);
    EXPECT_EQ(dec(d.imposta_bollo), k.imposta);
  }

  // The edit form shows the stored stamp duty; saved unchanged, the total stays.
  Fields paid = with(typed, {{"subtotale", "1196.00"},
                             {"totale", "1198.00"},
                             {"bollo_nel_totale", "2.00"},
                             {"importo_incassato", "1198.00"}});
  paid[0].second = "10";
  DocumentoOnorario first = get(id_in(c.post_form("/contabilita/parcelle/new", paid), "parcelle"));
  const std::string base = "/contabilita/parcelle/" + std::to_string(first.id);
  auto edit = c.get(base + "/edit");
  EXPECT_EQ(input_value(edit.body, "bollo_nel_totale"), "2.00");
  EXPECT_TRUE(has(edit.body, "id=\"riga-bollo\""));
  Fields again = {{"numero", std::to_string(*first.numero)}, {"bollo_nel_totale", "2.00"}};
  id_in(c.post_form(base + "/edit", again), "parcelle");
  EXPECT_EQ(dec(get(first.id).totale), "1198.00");

  // The invoice generated from it carries the same stamp duty.
  std::int64_t fattura = id_in(c.post_form(base + "/genera_fattura", {}), "fatture");
  DocumentoOnorario f2 = get(fattura);
  EXPECT_EQ(dec(f2.imposta_bollo), "2.00");
  EXPECT_TRUE(f2.bollo_a_carico_cliente);
  EXPECT_EQ(dec(f2.totale), "1198.00");
}

// A database stored before the stamp duty: the columns come with their
// defaults, the rows and the id counter stay.
TEST(BolloUpgrade, OlderTablesGainTheColumns) {
  testkit::TempDir tmp;
  novatrio::Database db(tmp.path() / "novatrio.db");
  novatrio::init_db(db);
  std::string fresh_documenti, fresh_impostazioni;
  {
    auto s = db.session();
    auto sql = [&](const char* t) {
      return s.scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = ?", std::string(t));
    };
    fresh_documenti = sql("documenti_onorari");
    fresh_impostazioni = sql("contabilita_impostazioni");
    s.exec_script(
        "ALTER TABLE documenti_onorari DROP COLUMN imposta_bollo;"
        "ALTER TABLE documenti_onorari DROP COLUMN bollo_a_carico_cliente;"
        "ALTER TABLE contabilita_impostazioni DROP COLUMN bollo_modalita;"
        "INSERT INTO contabilita_impostazioni (id, regime_fiscale) VALUES (1, 'forfettario');"
        "INSERT INTO documenti_onorari (id, tipo, stato, totale) VALUES (1, 'fattura', 'bozza', '1196.00'),"
        " (2, 'fattura', 'bozza', '5.00');"
        "DELETE FROM documenti_onorari WHERE id = 2;");
  }
  novatrio::init_db(db);
  auto s = db.session();
  EXPECT_EQ(s.scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'documenti_onorari'"), fresh_documenti);
  EXPECT_EQ(s.scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'contabilita_impostazioni'"),
            fresh_impostazioni);
  EXPECT_EQ(novatrio::first_impostazioni(s)->bollo_modalita, "no");
  DocumentoOnorario d = *novatrio::documenti_onorari_table().get(s, 1);
  EXPECT_EQ(dec(d.totale), "1196.00");
  EXPECT_EQ(dec(d.imposta_bollo), "null");
  EXPECT_FALSE(d.bollo_a_carico_cliente);
  s.exec("INSERT INTO documenti_onorari (tipo, stato) VALUES ('fattura', 'bozza')");
  EXPECT_EQ(s.last_insert_id(), 3);  // not the deleted 2
}

}  // namespace
