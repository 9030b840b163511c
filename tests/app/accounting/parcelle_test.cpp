// Fee notes: numbering, the forms with their calculate and save actions, the
// list with filters and search, detail, PDF, delete and invoice generation.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "app/accounting/contabilita.h"
#include "app/accounting/models_contabilita.h"
#include "app/accounting/parcelle_routes.h"
#include "app/accounting/fee_calc.h"
#include "platform/pdf/pdf.h"
#include "app_fixture.h"
#include "contabilita_support.h"

namespace {

using novatrio::DocumentoOnorario;
using novatrio::documenti_onorari_table;
using platform::money::Decimal;
using platform::util::Date;
using testkit::Fields;

using namespace contabilita_test;

class Parcelle : public ::testing::Test {
 protected:
  apptest::AppFixture f;
  testkit::Client c = f.signed_in();

  novatrio::ImpostazioniContabilita settings() {
    auto db = f.db();
    return novatrio::get_or_create_impostazioni(*f.app, db);
  }
  void set_regime(const char* regime) {
    auto s = settings();
    s.regime_fiscale = regime;
    auto db = f.db();
    novatrio::contabilita_impostazioni_table().update(db, s);
    db.commit();
  }

  std::int64_t persona(const std::string& cognome, const std::string& nome, bool cliente = true) {
    return insert_persona(f, cognome, nome, cliente);
  }

  std::int64_t store(DocumentoOnorario d) { return insert_documento(f, std::move(d), novatrio::documento_tipo::parcella); }
  std::int64_t nota(std::int64_t numero, std::int64_t anno, std::optional<std::string> totale = std::nullopt,
                    std::optional<std::string> incassato = std::nullopt, std::optional<std::int64_t> cliente = {},
                    std::optional<Date> data = {}) {
    DocumentoOnorario d;
    d.numero = numero;
    d.anno = anno;
    d.data_documento = data ? data : Date(static_cast<int>(anno), 6, 1);
    if (totale) d.totale = D(totale->c_str());
    if (incassato) d.importo_incassato = D(incassato->c_str());
    d.persona_id = cliente;
    return store(d);
  }

  std::optional<DocumentoOnorario> get(std::int64_t id) {
    auto db = f.db();
    return documenti_onorari_table().get(db, id);
  }
  std::int64_t count(const char* tipo = "parcella") {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM documenti_onorari WHERE tipo = ?", std::string(tipo));
  }

  // The id in the 303 to the detail page.
  static std::int64_t saved_id(const testkit::Reply& r) {
    EXPECT_EQ(r.status, 303) << r.body;
    std::string loc = r.header("location").value_or("");
    std::smatch m;
    if (!std::regex_match(loc, m, std::regex("/contabilita/parcelle/(\\d+)"))) {
      ADD_FAILURE() << "location " << loc;
      return 0;
    }
    return std::stoll(m[1]);
  }

  std::vector<std::int64_t> listed(const std::string& query) {
    auto r = c.get("/contabilita/parcelle" + query);
    EXPECT_EQ(r.status, 200);
    last_list = r.body;
    std::vector<std::int64_t> ids;
    std::regex re("data-parcella-id=\"(\\d+)\"");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), re), end; it != end; ++it)
      ids.push_back(std::stoll((*it)[1]));
    return ids;
  }
  std::string last_list;
};

Fields with(Fields form, const Fields& changes) {
  for (const auto& [k, v] : changes) {
    std::erase_if(form, [&](const auto& kv) { return kv.first == k; });
    form.emplace_back(k, v);
  }
  return form;
}

const Fields kAllSwitches = {{"attiva_rimborso", "1"}, {"attiva_cassa", "1"}, {"attiva_iva", "1"}, {"attiva_ritenuta", "1"}};
Fields base_form(const std::string& numero = "1", const std::string& data = "2025-03-01") {
  Fields f = kAllSwitches;
  f.insert(f.end(), {{"numero", numero}, {"data_documento", data}, {"compenso_netto", "1000"}});
  return f;
}

// ---- numbering ------------------------------------------------------------

TEST_F(Parcelle, NumbersRestartEachYearAndTheFormSuggestsTheCurrentYearsNext) {
  const std::int64_t this_year = platform::util::local_today().year();
  nota(41, this_year - 1);
  {
    auto db = f.db();
    EXPECT_EQ(novatrio::_next_parcella_numero(db, this_year), 1);
    EXPECT_EQ(novatrio::_next_parcella_numero(db, this_year - 1), 42);
    EXPECT_EQ(novatrio::_next_parcella_numero(db, std::nullopt), 42);
  }
  auto r = c.get("/contabilita/parcelle/new");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(input_value(r.body, "numero"), "1");
  nota(7, this_year);
  EXPECT_TRUE(has(c.get("/contabilita/parcelle/new").body, "Prossimo numero libero: 8"));
  // An invoice's numbers are a sequence of their own.
  {
    auto db = f.db();
    EXPECT_EQ(novatrio::_next_fattura_numero(db, this_year), 1);
  }
}

TEST_F(Parcelle, RefusedNumbersReRenderTheFormAndStoreNothing) {
  nota(5, 2025);
  nota(6, 2024);
  struct Case {
    std::string numero, data, message;
  };
  const Case cases[] = {
      {"", "2025-03-01", "Il numero della parcella è obbligatorio."},
      {"12a", "2025-03-01", "Il numero della parcella deve essere un intero valido."},
      {"0", "2025-03-01", "Il numero della parcella deve essere un intero positivo."},
      {"-3", "2025-03-01", "Il numero della parcella deve essere un intero positivo."},
      {"5", "2025-03-01", "Esiste già una parcella con numero 5 nell'anno 2025. Scegli un numero diverso."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.numero);
    auto r = c.post_form("/contabilita/parcelle/new",
                         with(base_form(k.numero, k.data), {{"descrizione", "Parere scritto"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, esc(k.message))) << r.body.substr(0, 300);
    EXPECT_TRUE(has(r.body, "Parere scritto"));  // the input is kept
    EXPECT_EQ(count(), 2);
  }
  // The same number in another year is free.
  saved_id(c.post_form("/contabilita/parcelle/new", base_form("6", "2025-03-01")));
}

TEST_F(Parcelle, AnUnreadableDateStoresTodayAndChecksThisYearsNumbers) {
  const auto today = platform::util::local_today();
  nota(1, today.year() - 1);
  auto id = saved_id(c.post_form("/contabilita/parcelle/new", base_form("1", "31/12/2020")));
  auto d = get(id);
  EXPECT_EQ(d->data_documento, today);
  EXPECT_EQ(d->anno, today.year());
  auto r = c.post_form("/contabilita/parcelle/new", base_form("1", "non una data"));
  EXPECT_TRUE(has(r.body, esc("numero 1 nell'anno " + std::to_string(today.year()))));
}

// ---- calculate and save ---------------------------------------------------

TEST_F(Parcelle, CalculateFromTheNetFeeShowsTheAmountsAndStoresNothing) {
  auto r = c.post_form("/contabilita/parcelle/new", with(base_form(), {{"azione", "calcola_da_compenso"}}));
  ASSERT_EQ(r.status, 200);
  const std::pair<const char*, const char*> expected[] = {
      {"compenso_netto", "1.000,00"}, {"rimborso_forfetario", "150,00"}, {"compenso", "1.150,00"},
      {"cassa", "46,00"},             {"imponibile", "1.196,00"},        {"iva", "263,12"},
      {"spese", "0,00"},              {"subtotale", "1.196,00"},         {"ritenuta", "230,00"},
      {"totale", "1.229,12"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(input_value(r.body, name), value) << name;
  EXPECT_EQ(input_value(r.body, "iva_percentuale"), "22,00");  // left empty: the default, shown as used
  EXPECT_EQ(count(), 0);
  // The page posts back to where it came from, with the switches as sent.
  EXPECT_TRUE(has(r.body, "action=\"/contabilita/parcelle/new\""));
  EXPECT_TRUE(has(r.body, "name=\"attiva_iva\" value=\"1\" checked"));

  auto back = c.post_form("/contabilita/parcelle/new",
                          with(base_form(), {{"azione", "calcola_da_totale"}, {"totale", "1229,12"}, {"compenso_netto", "1"}}));
  EXPECT_EQ(input_value(back.body, "compenso_netto"), "1.000,00");
  EXPECT_EQ(input_value(back.body, "totale"), "1.229,12");
  EXPECT_EQ(count(), 0);
}

TEST_F(Parcelle, ACalculationFailureIsShownInItsWordingAndKeepsTheTypedAmounts) {
  // Contribution and VAT off, withholding 100 per cent: the divisor is zero.
  Fields form = {{"numero", "1"}, {"attiva_ritenuta", "1"}, {"ritenuta_percentuale", "100"},
                 {"attiva_rimborso", "1"}, {"rimborso_forfetario_percentuale", "0"},
                 {"totale", "500"}, {"imponibile", "77,70"}, {"azione", "calcola_da_totale"}};
  auto r = c.post_form("/contabilita/parcelle/new", form);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, esc(std::string("Errore nel calcolo automatico: ") + novatrio::fee_calc::kOrdinaryDivisorZero +
                              ". Verifica le impostazioni contabili e i dati inseriti.")))
      << r.body;
  EXPECT_EQ(input_value(r.body, "imponibile"), "77,70");
  EXPECT_EQ(count(), 0);
  // The calculation message wins the top over a number message, which
  // stands under its field, the number as typed.
  auto both = c.post_form("/contabilita/parcelle/new", with(form, {{"numero", "x"}}));
  const std::string top = form_error(both.body);
  EXPECT_TRUE(has(top, "Errore nel calcolo automatico")) << top;
  EXPECT_FALSE(has(top, "intero valido")) << top;
  EXPECT_TRUE(has(both.body, "id=\"f-numero-errore\">Il numero della parcella deve essere un intero valido."));
  EXPECT_EQ(input_value(both.body, "numero"), "x");
}

TEST_F(Parcelle, SavingStoresTheTypedAmountsAsTheyAre) {
  std::int64_t cliente = persona("Rossi", "Mario");
  auto id = saved_id(c.post_form(
      "/contabilita/parcelle/new",
      with(base_form("3", "2025-02-10"),
           {{"persona_id", std::to_string(cliente)}, {"descrizione", "  Assistenza  "}, {"compenso_netto", "100"},
            {"totale", "999,99"}, {"iva_percentuale", "10"}, {"split_payment", "on"}, {"importo_incassato", "50"},
            {"data_incasso", "2025-02-20"}, {"metodo_pagamento", " bonifico "}})));
  auto d = get(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tipo, "parcella");
  EXPECT_EQ(d->stato, "bozza");
  EXPECT_EQ(d->numero, 3);
  EXPECT_EQ(d->anno, 2025);
  EXPECT_EQ(d->persona_id, cliente);
  EXPECT_EQ(d->descrizione, "Assistenza");
  EXPECT_EQ(dec(d->compenso_netto), "100.00");
  EXPECT_EQ(dec(d->totale), "999.99");     // not recomputed
  EXPECT_EQ(dec(d->spese), "0.00");        // absent: 0.00
  EXPECT_EQ(dec(d->iva), "null");          // absent: nothing
  EXPECT_EQ(dec(d->iva_percentuale), "10.00");
  EXPECT_EQ(dec(d->cassa_percentuale), "null");
  EXPECT_TRUE(d->split_payment);
  EXPECT_EQ(dec(d->importo_incassato), "50.00");
  EXPECT_EQ(d->data_incasso, Date(2025, 2, 20));
  EXPECT_EQ(d->metodo_pagamento, "bonifico");
}

// Amounts are typed the Italian way; what cannot be read, or does not fit
// the columns, refuses the post with a message on its field and the text
// as typed, and nothing is stored.
TEST_F(Parcelle, TypedAmountsAreReadTheItalianWayOrRefusedOnTheirField) {
  struct Read {
    const char* field;
    const char* typed;
    std::optional<Decimal> DocumentoOnorario::*member;
    const char* stored;
  };
  const Read reads[] = {
      {"compenso_netto", "1.000,00", &DocumentoOnorario::compenso_netto, "1000.00"},
      {"spese", "10.555", &DocumentoOnorario::spese, "10.56"},
      {"totale", "1.229,12", &DocumentoOnorario::totale, "1229.12"},
      {"importo_incassato", "1.229,12", &DocumentoOnorario::importo_incassato, "1229.12"},
      {"iva_percentuale", "22,5", &DocumentoOnorario::iva_percentuale, "22.50"},
      {"subtotale", "9.999.999.999,99", &DocumentoOnorario::subtotale, "9999999999.99"},
  };
  int n = 1;
  for (const auto& k : reads) {
    SCOPED_TRACE(k.field);
    auto d = get(saved_id(c.post_form("/contabilita/parcelle/new", with(base_form(std::to_string(n++)), {{k.field, k.typed}}))));
    EXPECT_EQ(dec((*d).*k.member), k.stored);
  }
  // Calculated from an Italian net fee.
  auto r = c.post_form("/contabilita/parcelle/new", with(base_form(), {{"compenso_netto", "1.000,00"}, {"azione", "calcola_da_compenso"}}));
  EXPECT_EQ(input_value(r.body, "totale"), "1.229,12");

  struct Refused {
    const char* field;
    const char* typed;
    std::string message;
  };
  const std::string max = "9.999.999.999,99";
  const Refused refused[] = {
      {"compenso_netto", "1.000,00x", "Il campo «Compenso netto» non è un importo valido."},
      {"compenso_netto", "1.22,5", "Il campo «Compenso netto» non è un importo valido."},
      {"totale", "123456789012345678901234567", "Il campo «Totale da pagare» supera l'importo massimo gestito (" + max + ")."},
      {"spese", "10000000000", "Il campo «Spese anticipate» supera l'importo massimo gestito (" + max + ")."},
      {"iva", "9999999999.995", "Il campo «IVA» supera l'importo massimo gestito (" + max + ")."},
      {"ritenuta", "-1e27", "Il campo «Ritenuta d'acconto» è sotto l'importo minimo gestito (-" + max + ")."},
      {"importo_incassato", "1e27", "Il campo «Importo incassato» supera l'importo massimo gestito (" + max + ")."},
      {"iva_percentuale", "ventidue", "Il campo «Aliquota IVA» non è una percentuale valida."},
      {"cassa_percentuale", "1.000,00", "Il campo «Aliquota cassa forense» supera la percentuale massima gestita (999,99)."},
  };
  const std::int64_t before = count();
  for (const char* azione : {"salva", "calcola_da_compenso"}) {
    for (const auto& k : refused) {
      SCOPED_TRACE(std::string(azione) + " " + k.field + "=" + k.typed);
      auto r = c.post_form("/contabilita/parcelle/new",
                           with(base_form("90"), {{k.field, k.typed}, {"azione", azione}, {"descrizione", "Parere"}}));
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(has(r.body, esc(k.message))) << r.body.substr(0, 3000);
      EXPECT_EQ(input_value(r.body, k.field), esc(k.typed));
      EXPECT_TRUE(has(r.body, ">Parere</textarea>"));
      EXPECT_EQ(count(), before);
    }
  }
  // An edit refused the same way leaves the stored fee note as it was.
  auto id = nota(70, 2025, "100.00");
  auto e = c.post_form("/contabilita/parcelle/" + std::to_string(id) + "/edit",
                       with(base_form("70"), {{"importo_incassato", "cento"}}));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(dec(get(id)->importo_incassato), "null");
  EXPECT_EQ(dec(get(id)->compenso_netto), "null");

  // Amounts that fit but whose calculation would not: the calculation says so.
  auto big = c.post_form("/contabilita/parcelle/new",
                         with(base_form(), {{"compenso_netto", "9.999.999.999,99"}, {"azione", "calcola_da_compenso"}}));
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(has(big.body, esc("Errore nel calcolo automatico: un importo supera l'importo massimo gestito (" + max + ").")));
  EXPECT_EQ(count(), before + 1);
}

TEST_F(Parcelle, FlatRateSavingDropsVatWithholdingAndSplitPayment) {
  set_regime("forfettario");
  auto id = saved_id(c.post_form("/contabilita/parcelle/new",
                                 with(base_form(), {{"iva_percentuale", "22"}, {"iva", "10"}, {"ritenuta_percentuale", "20"},
                                                    {"ritenuta", "5"}, {"split_payment", "on"}})));
  auto d = get(id);
  EXPECT_EQ(dec(d->iva_percentuale), "null");
  EXPECT_EQ(dec(d->iva), "null");
  EXPECT_EQ(dec(d->ritenuta_percentuale), "null");
  EXPECT_EQ(dec(d->ritenuta), "null");
  EXPECT_FALSE(d->split_payment);
}

TEST_F(Parcelle, EditKeepsPaymentDataAndFallsBackOnStoredValuesAndDefaults) {
  DocumentoOnorario d;
  d.numero = 4;
  d.anno = 2025;
  d.data_documento = Date(2025, 5, 5);
  d.iva_percentuale = D("0.00");
  d.cassa_percentuale = D("5.00");
  d.cassa = D("12.34");
  d.iva = D("0.00");
  d.totale = D("300.00");
  d.data_incasso = Date(2025, 6, 1);
  d.importo_incassato = D("300.00");
  d.metodo_pagamento = "contanti";
  auto id = store(d);

  auto page = c.get("/contabilita/parcelle/" + std::to_string(id) + "/edit");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "action=\"/contabilita/parcelle/" + std::to_string(id) + "/edit\""));
  EXPECT_TRUE(has(page.body, "name=\"attiva_cassa\" value=\"1\" checked"));
  EXPECT_TRUE(has(page.body, "name=\"attiva_iva\" value=\"1\" checked"));  // a stored 0.00 VAT counts as on
  EXPECT_FALSE(has(page.body, "name=\"attiva_rimborso\" value=\"1\" checked"));

  // Same number: the fee note itself is not a duplicate. Date, payment and
  // amounts left empty keep what is stored.
  EXPECT_EQ(saved_id(c.post_form("/contabilita/parcelle/" + std::to_string(id) + "/edit",
                                 {{"numero", "4"}, {"descrizione", "Nuova"}})),
            id);
  auto e = get(id);
  EXPECT_EQ(e->data_documento, Date(2025, 5, 5));
  EXPECT_EQ(e->data_incasso, Date(2025, 6, 1));
  EXPECT_EQ(dec(e->importo_incassato), "300.00");
  EXPECT_EQ(e->metodo_pagamento, "contanti");
  EXPECT_EQ(dec(e->cassa), "12.34");
  EXPECT_EQ(dec(e->rimborso_forfetario), "0.00");   // stored empty: 0.00
  EXPECT_EQ(dec(e->iva_percentuale), "22.00");      // stored zero: the settings default
  EXPECT_EQ(dec(e->cassa_percentuale), "5.00");     // stored and not zero: kept
  EXPECT_EQ(e->descrizione, "Nuova");
  EXPECT_EQ(e->tipo, "parcella");
  EXPECT_EQ(e->stato, "bozza");

  EXPECT_EQ(c.post_form("/contabilita/parcelle/999/edit", {{"numero", "1"}}).status, 404);
}

// ---- list -----------------------------------------------------------------

TEST_F(Parcelle, SearchByNumberYearAndClientName) {
  auto rossi = persona("Rossi", "Mario");
  auto bianchi = persona("Bianchi", "Anna");
  auto a = nota(3, 2025, "100.00", {}, rossi);
  auto b = nota(2025, 2024, "100.00", {}, bianchi);
  auto c3 = nota(3, 2024, {}, {}, {});
  auto e = nota(1, 2025, {}, {}, bianchi);

  struct Case {
    std::string q;
    std::vector<std::int64_t> ids;  // list order
  };
  const Case cases[] = {
      {"3/2025", {a}},
      {" 3 / 2025 ", {a}},
      {"2025", {e, a, b}},  // number 2025 of 2024 too
      {"/2025", {e, a}},
      {"3/", {a, c3}},
      {"x/2024", {c3, b}},  // a part that is not digits adds nothing
      {"ross", {a}},
      {"ANNA", {e, b}},
      {"r_ss", {a}},  // the text is a plain pattern
      {"Verdi", {}},
      {"", {e, a, c3, b}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.q);
    std::string enc;
    for (char ch : k.q) enc += ch == ' ' ? std::string("+") : ch == '/' ? std::string("%2F") : std::string(1, ch);
    EXPECT_EQ(listed("?q=" + enc), k.ids);
  }
}

TEST_F(Parcelle, PaymentFiltersAndTheUnpaidTotal) {
  const auto today = platform::util::local_today();
  auto pagata = nota(1, 2025, "100.00", "100.00");
  auto oltre = nota(2, 2025, "100.00", "150.00");         // overpaid: paid, adds nothing
  auto parziale = nota(3, 2025, "200.50", "50.25");       // residue 150.25
  auto vuota = nota(4, 2025, "80.00", {});                // residue 80.00
  auto futura = nota(5, 2025, "10.00", {}, {}, today + std::chrono::days(3));
  auto senza_totale = nota(6, 2025, {}, "5.00");          // neither paid nor unpaid

  EXPECT_EQ(listed("?filtro=pagate"), (std::vector<std::int64_t>{pagata, oltre}));
  EXPECT_TRUE(has(last_list, "100,00 €"));
  EXPECT_EQ(listed("?filtro=non_pagate"), (std::vector<std::int64_t>{parziale, vuota, futura}));
  EXPECT_TRUE(has(last_list, "240,25 €")) << "unpaid total of the listed notes";
  EXPECT_EQ(listed("?filtro=scadute"), (std::vector<std::int64_t>{parziale, vuota}));
  EXPECT_TRUE(has(last_list, "230,25 €"));
  EXPECT_EQ(listed("?filtro=altro").size(), 6u);
  EXPECT_TRUE(has(last_list, "240,25 €"));
  (void)senza_totale;
}

TEST_F(Parcelle, TheListLinksAnInvoiceGeneratedFromAFeeNote) {
  auto p = nota(1, 2025, "10.00", "10.00");
  DocumentoOnorario inv;
  inv.tipo = "fattura";
  inv.numero = 9;
  inv.anno = 2025;
  inv.documento_origine_id = p;
  auto fid = store(inv);
  EXPECT_EQ(listed(""), std::vector<std::int64_t>{p});  // invoices are not fee notes
  EXPECT_TRUE(has(last_list, "/contabilita/fatture/" + std::to_string(fid) + "\">Fattura 9/2025"));
}

// ---- detail, PDF, delete, invoice -----------------------------------------

TEST_F(Parcelle, OtherKindsAndUnknownIdsAreNotFound) {
  DocumentoOnorario inv;
  inv.tipo = "fattura";
  auto fid = std::to_string(store(inv));
  for (const std::string& path : {"/contabilita/parcelle/" + fid, "/contabilita/parcelle/" + fid + "/edit",
                                  std::string("/contabilita/parcelle/12345")}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.json()["detail"], "Parcella non trovata.");
  }
  EXPECT_EQ(c.post_form("/contabilita/parcelle/" + fid + "/delete", {}).status, 404);
  EXPECT_EQ(count("fattura"), 1);
  EXPECT_EQ(c.get("/contabilita/parcelle").status, 200);
  auto anonymous = f.client().get("/contabilita/parcelle");
  EXPECT_EQ(anonymous.status, 303);
}

TEST_F(Parcelle, DetailShowsAmountsInItalianAndTheLinkedInvoice) {
  auto id = saved_id(c.post_form("/contabilita/parcelle/new",
                                 with(base_form("3", "2025-01-05"), {{"azione", "salva"}, {"totale", "1229.12"}})));
  auto r = c.get("/contabilita/parcelle/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Parcella 3/2025"));
  EXPECT_TRUE(has(r.body, "1.229,12 €"));
  EXPECT_TRUE(has(r.body, "05/01/2025"));
  EXPECT_FALSE(has(r.body, "id=\"fattura-collegata\""));
}

// A total stored out of the columns' range by other means: every page that
// shows the fee note still answers, with the number as stored.
TEST_F(Parcelle, AnAmountStoredOutOfRangeStillShows) {
  auto cliente = persona("Rossi", "Mario");
  std::int64_t pratica;
  {
    auto db = f.db();
    db.exec("INSERT INTO pratiche (numero) VALUES (1)");
    pratica = db.last_insert_id();
    db.commit();
  }
  DocumentoOnorario d;
  d.numero = 1;
  d.anno = platform::util::local_today().year();
  d.data_documento = platform::util::local_today();
  d.totale = D("123456789012345678901234567");
  d.importo_incassato = D("1.00");
  d.persona_id = cliente;
  d.pratica_id = pratica;
  const std::string id = std::to_string(store(d));
  for (const std::string& path :
       {std::string("/contabilita/parcelle"), std::string("/contabilita/parcelle?filtro=non_pagate"),
        "/contabilita/parcelle/" + id,
        "/contabilita/parcelle/" + id + "/edit", std::string("/contabilita/dashboard"), "/pratiche/" + std::to_string(pratica) + "/edit",
        "/persone/" + std::to_string(cliente) + "/edit"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 200) << path << "\n" << r.body.substr(0, 500);
    if (path.find("dashboard") == std::string::npos) {
      EXPECT_TRUE(has(r.body, "123.456.789.012.345.678.901.234.567,00")) << path;
    }
  }
}

TEST_F(Parcelle, DeleteKeepsTheGeneratedInvoiceWithoutItsLink) {
  auto p = nota(1, 2025, "10.00", "10.00");
  DocumentoOnorario inv;
  inv.tipo = "fattura";
  inv.documento_origine_id = p;
  auto fid = store(inv);
  auto r = c.post_form("/contabilita/parcelle/" + std::to_string(p) + "/delete", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/contabilita/parcelle");
  EXPECT_FALSE(get(p));
  ASSERT_TRUE(get(fid));
  EXPECT_FALSE(get(fid)->documento_origine_id);
}

TEST_F(Parcelle, GeneratingTheInvoiceOfAPaidFeeNote) {
  DocumentoOnorario last;
  last.tipo = "fattura";
  last.numero = 7;
  last.anno = 2025;
  store(last);

  auto unpaid = nota(2, 2025, "100.00", "99.99");
  auto no_total = nota(3, 2025, {}, "10.00");
  for (auto [id, message] : {std::pair{unpaid, "la parcella non risulta completamente pagata. Registra prima l'incasso totale."},
                             std::pair{no_total, "la parcella non ha un totale valido."}}) {
    auto r = c.post_form("/contabilita/parcelle/" + std::to_string(id) + "/genera_fattura", {});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], std::string("Impossibile generare fattura: ") + message);
  }

  DocumentoOnorario p;
  p.numero = 1;
  p.anno = 2025;
  p.descrizione = "Causa civile";
  p.compenso_netto = D("1000.00");
  p.iva_percentuale = D("22.00");
  p.totale = D("1229.12");
  p.importo_incassato = D("1229.12");
  p.data_incasso = Date(2025, 1, 10);
  p.split_payment = true;
  auto pid = store(p);
  auto r = c.post_form("/contabilita/parcelle/" + std::to_string(pid) + "/genera_fattura", {});
  ASSERT_EQ(r.status, 303) << r.body;
  std::string loc = r.header("location").value_or("");
  ASSERT_EQ(loc.rfind("/contabilita/fatture/", 0), 0u);
  auto inv = get(std::stoll(loc.substr(21)));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->tipo, "fattura");
  EXPECT_EQ(inv->stato, "bozza");
  EXPECT_EQ(inv->numero, 8);
  EXPECT_EQ(inv->anno, 2025);
  EXPECT_EQ(inv->data_documento, Date(2025, 1, 10));
  EXPECT_EQ(inv->documento_origine_id, pid);
  EXPECT_EQ(inv->descrizione, "Causa civile");
  EXPECT_EQ(dec(inv->totale), "1229.12");
  EXPECT_EQ(dec(inv->iva_percentuale), "22.00");
  EXPECT_TRUE(inv->split_payment);

  auto again = c.post_form("/contabilita/parcelle/" + std::to_string(pid) + "/genera_fattura", {});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["detail"],
            "Impossibile generare fattura: esiste già una fattura collegata a questa parcella.");
  EXPECT_TRUE(has(c.get("/contabilita/parcelle/" + std::to_string(pid)).body, "id=\"fattura-collegata\""));
}

// The rate stored beside an amount is the one the amount came from, so that
// changing the settings later neither shows nor recomputes at the new rate.
TEST_F(Parcelle, TheStoredRateIsTheRateTheAmountsCameFrom) {
  auto cliente = persona("Rossi", "Mario");
  const Fields kRates = {{"rimborso_forfetario_percentuale", ""}, {"cassa_percentuale", ""}, {"iva_percentuale", ""},
                         {"ritenuta_percentuale", ""}};
  // Calculate, then save what the page shows: the rates used are stored.
  auto calc = c.post_form("/contabilita/parcelle/new", with(base_form("1"), {{"azione", "calcola_da_compenso"}}));
  Fields shown = with(base_form("1"), {{"persona_id", std::to_string(cliente)}});
  for (const char* name : {"compenso_netto", "rimborso_forfetario", "compenso", "cassa", "imponibile", "iva", "spese",
                           "subtotale", "ritenuta", "totale", "rimborso_forfetario_percentuale", "cassa_percentuale",
                           "iva_percentuale", "ritenuta_percentuale"})
    shown = with(shown, {{name, input_value(calc.body, name)}});
  auto saved = get(saved_id(c.post_form("/contabilita/parcelle/new", shown)));
  EXPECT_EQ(dec(saved->rimborso_forfetario_percentuale), "15.00");
  EXPECT_EQ(dec(saved->cassa_percentuale), "4.00");
  EXPECT_EQ(dec(saved->iva_percentuale), "22.00");
  EXPECT_EQ(dec(saved->ritenuta_percentuale), "20.00");
  // Saved with the rates left empty beside the amounts: the same.
  auto typed = get(saved_id(c.post_form("/contabilita/parcelle/new", with(with(shown, kRates), {{"numero", "2"}}))));
  EXPECT_EQ(dec(typed->iva_percentuale), "22.00");
  EXPECT_EQ(dec(typed->ritenuta_percentuale), "20.00");

  // One stored before: amounts of the defaults then, no rates. The VAT
  // default is 10 today.
  DocumentoOnorario old;
  old.numero = 3;
  old.anno = 2025;
  old.data_documento = Date(2025, 1, 10);
  old.persona_id = cliente;
  for (auto [member, value] : {std::pair{&DocumentoOnorario::compenso_netto, "1000.00"},
                               {&DocumentoOnorario::rimborso_forfetario, "150.00"}, {&DocumentoOnorario::compenso, "1150.00"},
                               {&DocumentoOnorario::cassa, "46.00"}, {&DocumentoOnorario::imponibile, "1196.00"},
                               {&DocumentoOnorario::iva, "263.12"}, {&DocumentoOnorario::spese, "0.00"},
                               {&DocumentoOnorario::subtotale, "1196.00"}, {&DocumentoOnorario::ritenuta, "230.00"},
                               {&DocumentoOnorario::totale, "1229.12"}, {&DocumentoOnorario::importo_incassato, "1229.12"}})
    old.*member = D(value);
  const std::string id = std::to_string(store(old));
  auto s = settings();
  s.iva_percentuale_default = D("10.00");
  {
    auto db = f.db();
    novatrio::contabilita_impostazioni_table().update(db, s);
    db.commit();
  }
  // Shown without today's rate; the edit form offers the rate behind the amounts.
  EXPECT_FALSE(has(c.get("/contabilita/parcelle/" + id).body, "10,00 %"));
  EXPECT_EQ(input_value(c.get("/contabilita/parcelle/" + id + "/edit").body, "iva_percentuale"), "22,00");

  // The invoice generated from it carries the rates of its amounts, and an
  // edit of its description alone changes no amount.
  auto gen = c.post_form("/contabilita/parcelle/" + id + "/genera_fattura", {});
  ASSERT_EQ(gen.status, 303);
  const std::string fattura = gen.header("location").value_or("");
  auto inv = get(std::stoll(fattura.substr(fattura.rfind('/') + 1)));
  EXPECT_EQ(dec(inv->iva_percentuale), "22.00");
  EXPECT_EQ(dec(inv->cassa_percentuale), "4.00");
  Fields fattura_form = {{"numero", std::to_string(*inv->numero)}, {"anno", std::to_string(*inv->anno)},
                         {"data_documento", "2025-01-10"},        {"persona_id", std::to_string(cliente)},
                         {"compenso_netto", "1000.00"},           {"descrizione", "Solo la descrizione"},
                         {"use_rimborso", "1"}, {"use_cassa", "1"}, {"use_iva", "1"}, {"use_ritenuta", "1"}};
  for (const char* name : {"rimborso_forfetario_percentuale", "cassa_percentuale", "iva_percentuale", "ritenuta_percentuale"})
    fattura_form.emplace_back(name, input_value(c.get(fattura + "/edit").body, name));
  ASSERT_EQ(c.post_form(fattura + "/edit", fattura_form).status, 303);
  EXPECT_EQ(dec(get(inv->id)->totale), "1229.12");

  // An invoice stored without rates, edited with the rate fields left empty.
  DocumentoOnorario old_inv = old;
  old_inv.tipo = "fattura";
  old_inv.numero = 40;
  const std::string inv_id = std::to_string(store(old_inv));
  fattura_form = with(fattura_form, {{"numero", "40"}, {"anno", "2025"}});
  ASSERT_EQ(c.post_form("/contabilita/fatture/" + inv_id + "/edit", with(fattura_form, kRates)).status, 303);
  EXPECT_EQ(dec(get(std::stoll(inv_id))->totale), "1229.12");
  EXPECT_EQ(dec(get(std::stoll(inv_id))->iva_percentuale), "22.00");

  // The fee note's own edit, rates left empty, keeps them too.
  Fields edit = with(base_form("3", "2025-01-10"), kRates);
  ASSERT_EQ(c.post_form("/contabilita/parcelle/" + id + "/edit", with(edit, {{"compenso_netto", ""}})).status, 303);
  EXPECT_EQ(dec(get(std::stoll(id))->iva_percentuale), "22.00");
  EXPECT_EQ(dec(get(std::stoll(id))->iva), "263.12");
}

TEST_F(Parcelle, PdfDownloadIsNamedAfterTheNumberAndCarriesTheAmounts) {
  auto cliente = persona("Rossi", "Mario");
  DocumentoOnorario doc;
  doc.numero = 3;
  doc.anno = 2025;
  doc.data_documento = Date(2025, 2, 1);
  doc.persona_id = cliente;
  doc.compenso_netto = D("1000.00");
  doc.iva_percentuale = D("22.00");
  doc.iva = D("263.12");
  doc.totale = D("1229.12");
  auto full = store(doc);
  auto bare = store(DocumentoOnorario{});  // no number, no amounts, no client
  {
    auto s = settings();
    s.intestazione_documenti = "Studio Legale Verdi";
    s.iban = "IT60X0542811101000000123456";
    s.piede_pagina_parcella = "Grazie per la fiducia";
    auto db = f.db();
    novatrio::contabilita_impostazioni_table().update(db, s);
    db.commit();
  }
  if (!platform::pdf::find_weasyprint(std::nullopt)) {
    auto r = c.get("/contabilita/parcelle/" + std::to_string(full) + "/pdf");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["detail"].get<std::string>().rfind("Generazione PDF non disponibile: ", 0), 0u);
    GTEST_SKIP() << "weasyprint not installed";
  }
  auto r = c.get("/contabilita/parcelle/" + std::to_string(full) + "/pdf");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/pdf");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"parcella_3.pdf\"");
  EXPECT_EQ(r.body.rfind("%PDF", 0), 0u);
  auto bare_reply = c.get("/contabilita/parcelle/" + std::to_string(bare) + "/pdf");
  ASSERT_EQ(bare_reply.status, 200);
  EXPECT_EQ(bare_reply.header("content-disposition"),
            "attachment; filename=\"parcella_" + std::to_string(bare) + ".pdf\"");
  EXPECT_EQ(c.get("/contabilita/parcelle/424242/pdf").status, 404);

  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) GTEST_SKIP() << "pdftotext not installed";
  std::string text = pdf_text(r.body, f.tmp.path());
  for (const char* expected : {"Studio Legale Verdi", "Parcella n. 3/2025", "01/02/2025", "Rossi Mario", "1.000,00 €",
                               "22,00 %", "263,12 €", "1.229,12 €",
                               "IT60X0542811101000000123456", "Grazie per la fiducia"})
    EXPECT_TRUE(has(text, expected)) << expected << "\n" << text;
}

}  // namespace
