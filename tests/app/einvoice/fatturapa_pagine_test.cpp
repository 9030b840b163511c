// Electronic invoices made through the pages: negative amounts are refused
// on the forms; a document keeps its regime when the settings change; a
// stored invoice whose figures disagree is refused with the difference; the
// invoice page disables the file's buttons when the builder would refuse.
#include <gtest/gtest.h>

#include <regex>

#include "app/accounting/contabilita.h"
#include "app/core/database.h"
#include "app/office/office.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "fatturapa_support.h"
#include "upgrade_support.h"

namespace {

using namespace fatturapa_test;
using contabilita_test::dec;
using contabilita_test::esc;
using contabilita_test::field_error;
using contabilita_test::has;
using contabilita_test::input_value;
using testkit::Fields;

class FatturaPAPagine : public OfficeTest {
 protected:
  std::int64_t privato = 0;

  void SetUp() override {
    OfficeTest::SetUp();
    Persona p = client();
    p.is_cliente = true;
    privato = store_persona(f, p);
  }

  std::int64_t count() {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM documenti_onorari");
  }

  Fields invoice_form(int numero, std::int64_t persona) const {
    return {{"numero", std::to_string(numero)}, {"anno", "2025"},
            {"data_documento", "2025-03-01"},   {"persona_id", std::to_string(persona)},
            {"compenso_netto", "1000.00"},      {"use_rimborso", "on"},
            {"use_cassa", "on"},                {"use_iva", "on"},
            {"use_ritenuta", "on"}};
  }
  Fields fee_note_form(int numero, std::int64_t persona) const {
    return {{"numero", std::to_string(numero)}, {"data_documento", "2025-03-01"},
            {"persona_id", std::to_string(persona)}, {"compenso_netto", "1000.00"},
            {"attiva_rimborso", "1"}, {"attiva_cassa", "1"}, {"attiva_iva", "1"}, {"attiva_ritenuta", "1"},
            {"azione", "calcola_da_compenso"}};
  }
};

TEST_F(FatturaPAPagine, NegativeAmountsAndRatesAreRefusedOnTheirField) {
  struct Case {
    const char* form;  // "fatture" or "parcelle"
    const char* field;
    const char* typed;
    const char* label;
  };
  const Case cases[] = {
      {"fatture", "rimborso_forfetario_percentuale", "-10", "Aliquota rimborso forfetario"},
      {"fatture", "cassa_percentuale", "-4", "Aliquota cassa forense"},
      {"fatture", "iva_percentuale", "-22", "Aliquota IVA"},
      {"fatture", "ritenuta_percentuale", "-20", "Aliquota ritenuta d'acconto"},
      {"fatture", "spese", "-50", "Spese anticipate"},
      {"fatture", "importo_incassato", "-1,00", "Importo incassato"},
      {"parcelle", "rimborso_forfetario_percentuale", "-10", "Aliquota rimborso forfetario"},
      {"parcelle", "cassa_percentuale", "-4", "Aliquota cassa forense"},
      {"parcelle", "iva_percentuale", "-22", "Aliquota IVA"},
      {"parcelle", "spese", "-50", "Spese anticipate"},
      {"parcelle", "iva", "-0,01", "IVA"},
      {"parcelle", "totale", "-1.000,00", "Totale da pagare"},
  };
  const std::int64_t before = count();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.form) + " " + k.field + " " + k.typed);
    const bool fattura = std::string(k.form) == "fatture";
    Fields form = fattura ? invoice_form(1, privato) : fee_note_form(1, privato);
    for (const char* azione : {"salva", "calcola_da_compenso"}) {
      auto r = c.post_form(std::string("/contabilita/") + k.form + "/new",
                           with(form, {{k.field, k.typed}, {"azione", azione}, {"descrizione", "Parere"}}));
      EXPECT_EQ(r.status, 400) << azione;
      EXPECT_EQ(field_error(r.body, k.field), esc(std::string("Il campo «") + k.label + "» non può essere negativo."))
          << azione;
      EXPECT_EQ(input_value(r.body, k.field), k.typed) << azione;
    }
  }
  EXPECT_EQ(count(), before);
  // The settings' defaults as well.
  auto r = c.post_form("/contabilita/impostazioni", {{"iva_percentuale_default", "-22"}, {"citta", "Milano"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r.body, esc("Il campo «IVA (%)» non può essere negativo."))) << r.body.substr(0, 3000);
}

TEST_F(FatturaPAPagine, ADocumentKeepsItsRegimeWhenTheSettingsChange) {
  settings.regime_fiscale = "forfettario";
  save_settings();
  const std::int64_t forfettaria = saved_id(
      c.post_form("/contabilita/fatture/new", with(invoice_form(1, privato), {{"iva_percentuale", "22"}})),
      "/contabilita/fatture");
  // A fee note keeps its amounts as typed; a typed VAT is dropped under the flat rate.
  const std::int64_t nota = saved_id(
      c.post_form("/contabilita/parcelle/new",
                  with(fee_note_form(1, privato),
                       {{"azione", "salva"}, {"rimborso_forfetario", "150"}, {"compenso", "1150"}, {"cassa", "46"},
                        {"imponibile", "1196"}, {"iva_percentuale", "22"}, {"iva", "263,12"}, {"subtotale", "1196"},
                        {"totale", "1196"}})),
      "/contabilita/parcelle");
  EXPECT_EQ(dec(stored(nota).iva), "null");
  settings.regime_fiscale = "ordinario";
  save_settings();
  const std::int64_t ordinaria =
      saved_id(c.post_form("/contabilita/fatture/new", invoice_form(2, privato)), "/contabilita/fatture");
  const std::string shown_before = c.get("/contabilita/fatture/" + std::to_string(ordinaria) + "/xml").body;

  // Each file as its own regime gives it, whatever the settings say now.
  for (const char* now : {"ordinario", "forfettario"}) {
    SCOPED_TRACE(now);
    settings.regime_fiscale = now;
    save_settings();
    auto flat = c.get("/contabilita/fatture/" + std::to_string(forfettaria) + "/xml");
    ASSERT_EQ(flat.status, 200) << flat.body;
    expect_valid_file(flat.body, stored(forfettaria));
    EXPECT_EQ(texts(flat.body, "//RegimeFiscale"), Texts{"RF19"});
    EXPECT_EQ(texts(flat.body, "//DettaglioLinee/AliquotaIVA"), repeat("0.00", 3));
    auto page = c.get("/contabilita/fatture/" + std::to_string(forfettaria));
    EXPECT_FALSE(has(page.body, "IVA</th>")) << page.body;
    auto ordinary = c.get("/contabilita/fatture/" + std::to_string(ordinaria) + "/xml");
    ASSERT_EQ(ordinary.status, 200) << ordinary.body;
    EXPECT_EQ(ordinary.body, shown_before);
    expect_valid_file(ordinary.body, stored(ordinaria));
    // An edit recomputes under the invoice's own regime.
    saved_id(c.post_form("/contabilita/fatture/" + std::to_string(forfettaria) + "/edit",
                         with(invoice_form(1, privato), {{"iva_percentuale", "22"}})),
             "/contabilita/fatture");
    EXPECT_EQ(dec(stored(forfettaria).iva), "null");
    if (f.app->pdf) {
      const std::string text =
          contabilita_test::pdf_text(c.get("/contabilita/fatture/" + std::to_string(forfettaria) + "/pdf").body,
                                     f.tmp.path());
      EXPECT_TRUE(has(text, "regime forfettario")) << text;
    }
  }
  // The invoice of a flat-rate fee note is a flat-rate invoice.
  auto db = f.db();
  db.exec("UPDATE documenti_onorari SET importo_incassato = totale WHERE id = ?", nota);
  db.commit();
  const std::int64_t generata = saved_id(
      c.post_form("/contabilita/parcelle/" + std::to_string(nota) + "/genera_fattura", {}), "/contabilita/fatture");
  EXPECT_EQ(stored(generata).regime_fiscale, std::optional<std::string>("forfettario"));
  expect_valid_file(c.get("/contabilita/fatture/" + std::to_string(generata) + "/xml").body, stored(generata));

  // The settings page says what the default VAT does under the flat rate.
  EXPECT_TRUE(has(c.get("/contabilita/impostazioni").body, esc("Non si applica nel regime forfettario.")));
}

TEST_F(FatturaPAPagine, AnInconsistentStoredInvoiceIsRefusedWithTheDifference) {
  const std::int64_t id =
      saved_id(c.post_form("/contabilita/fatture/new", invoice_form(1, privato)), "/contabilita/fatture");
  struct Case {
    const char* what;
    const char* sql;
    std::string message;
  };
  const Case cases[] = {
      {"expenses of -50 in the total", "UPDATE documenti_onorari SET spese = '-50.00', totale = '1179.12'",
       "Importi della fattura incoerenti: il file indicherebbe da pagare 1.229,12 €, la fattura 1.179,12 €: "
       "differenza di 50,00 €. Ricalcola gli importi e salva di nuovo la fattura."},
      {"VAT of -22 %", "UPDATE documenti_onorari SET iva = '-263.12', totale = '702.88'",
       "Importi della fattura incoerenti: l'IVA della fattura (-263,12 €) non corrisponde al 22,00 % "
       "dell'imponibile di 1.196,00 € (263,12 €): differenza di -526,24 €. Ricalcola gli importi e salva di nuovo "
       "la fattura."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    {
      auto db = f.db();
      db.exec(std::string(k.sql) + " WHERE id = ?", id);
      db.commit();
    }
    auto r = c.get("/contabilita/fatture/" + std::to_string(id) + "/xml");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["detail"], "Errore nella generazione dell'XML FatturaPA: " + k.message);
    // The page says so before any click, with the way to the invoice.
    auto page = c.get("/contabilita/fatture/" + std::to_string(id));
    EXPECT_TRUE(has(page.body, "id=\"fattura-elettronica-motivo\">File FatturaPA non disponibile: " + esc(k.message)))
        << page.body;
    EXPECT_TRUE(has(page.body, "href=\"/contabilita/fatture/" + std::to_string(id) + "/edit\" class=\"link-danger\""));
  }
}

TEST_F(FatturaPAPagine, TheButtonsAreOffWhenTheBuilderWouldRefuse) {
  const std::int64_t id =
      saved_id(c.post_form("/contabilita/fatture/new", invoice_form(1, privato)), "/contabilita/fatture");
  const std::string base = "/contabilita/fatture/" + std::to_string(id);
  const std::string off =
      "<span class=\"btn btn-outline-primary disabled\" id=\"scarica-xml\" aria-disabled=\"true\" "
      "aria-describedby=\"fattura-elettronica-motivo\">Scarica XML</span>";
  auto page = c.get(base);
  EXPECT_TRUE(has(page.body, "href=\"" + base + "/xml\" id=\"scarica-xml\">Scarica XML</a>"));
  EXPECT_FALSE(has(page.body, "fattura-elettronica-motivo"));

  // The office without its VAT number: the way to the settings.
  settings.partita_iva = " ";
  save_settings();
  page = c.get(base);
  EXPECT_TRUE(has(page.body, off)) << page.body;
  EXPECT_TRUE(has(page.body, " disabled aria-describedby=\"fattura-elettronica-motivo invia-pec-motivo\">"));
  EXPECT_TRUE(has(page.body, esc("File FatturaPA non disponibile: Dati studio incompleti: Partita IVA dello studio.")));
  EXPECT_TRUE(has(page.body, "<a href=\"/contabilita/impostazioni\" class=\"link-danger\">"));
  // The download refuses with the very same message.
  EXPECT_EQ(c.get(base + "/xml").json()["detail"],
            "Errore nella generazione dell'XML FatturaPA: Dati studio incompleti: Partita IVA dello studio. Completa "
            "le impostazioni contabilità.");

  // The client without a postcode: the way to the client's record.
  settings = office();
  save_settings();
  {
    auto db = f.db();
    db.exec("UPDATE persone SET cap = NULL WHERE id = ?", privato);
    db.commit();
  }
  page = c.get(base);
  EXPECT_TRUE(has(page.body, off));
  EXPECT_TRUE(has(page.body, esc("File FatturaPA non disponibile: Dati cliente incompleti: CAP.")));
  EXPECT_TRUE(has(page.body, "<a href=\"/persone/" + std::to_string(privato) + "/edit\" class=\"link-danger\">"));
}

TEST(FatturaPAUpgrade, StoredDocumentsTakeTheRegimeTheirFiguresShow) {
  testkit::TempDir tmp;
  novatrio::Database db(tmp.path() / "novatrio.db");
  // A database from before the regime was kept on the document, its
  // settings in the flat-rate regime: with VAT, with only a withholding of
  // 0.00, with neither.
  apptest::upgrade_from(
      db,
      "ALTER TABLE documenti_onorari DROP COLUMN regime_fiscale;"
      "INSERT INTO contabilita_impostazioni (id, regime_fiscale) VALUES (1, 'forfettario');"
      "INSERT INTO documenti_onorari (id, tipo, stato, imponibile, iva, ritenuta) VALUES"
      " (1, 'fattura', 'bozza', '1196.00', '263.12', '230.00'), (2, 'fattura', 'bozza', '1196.00', NULL, '0.00'),"
      " (3, 'fattura', 'bozza', '1196.00', NULL, NULL), (4, 'parcella', 'bozza', NULL, NULL, NULL);");
  auto s = db.session();
  std::vector<std::string> regimes;
  for (const auto& row : s.query("SELECT regime_fiscale FROM documenti_onorari ORDER BY id"))
    regimes.push_back(row.get<std::string>(0));
  EXPECT_EQ(regimes, (std::vector<std::string>{"ordinario", "ordinario", "forfettario", "forfettario"}));
  // A later switch of the settings changes no stored document.
  s.exec("UPDATE contabilita_impostazioni SET regime_fiscale = 'ordinario'");
  s.commit();
  novatrio::init_db(db);
  EXPECT_EQ(s.scalar<std::string>("SELECT regime_fiscale FROM documenti_onorari WHERE id = 3"), "forfettario");
}

}  // namespace
