// Invoices: the forms whose saves the server computes, the numbering per
// year, the list with filters and search, detail, PDF and delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/accounting/models_contabilita.h"
#include "app/accounting/fatture_routes.h"
#include "app/accounting/fee_calc.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "platform/pdf/pdf.h"

namespace {

using novatrio::DocumentoOnorario;
using novatrio::documenti_onorari_table;
using platform::money::Decimal;
using platform::util::Date;
using testkit::Fields;

using namespace contabilita_test;

// The messages of the refused form, in page order.
std::vector<std::string> form_errors(const std::string& body) {
  std::vector<std::string> out;
  auto start = body.find("id=\"form-errors\"");
  if (start == std::string::npos) return out;
  auto end = body.find("</ul>", start);
  std::string block = body.substr(start, end - start);
  std::regex re("<li>([^<]*)</li>");
  for (std::sregex_iterator it(block.begin(), block.end(), re), e; it != e; ++it) out.push_back((*it)[1]);
  return out;
}

Fields with(Fields form, const Fields& changes) {
  for (const auto& [k, v] : changes) {
    std::erase_if(form, [&](const auto& kv) { return kv.first == k; });
    if (!v.empty() || k == "compenso_netto" || k == "data_documento") form.emplace_back(k, v);
  }
  return form;
}

class Fatture : public ::testing::Test {
 protected:
  apptest::AppFixture f;
  testkit::Client c = f.signed_in();
  std::int64_t cliente = persona("Rossi", "Mario");

  novatrio::ImpostazioniContabilita settings() {
    auto db = f.db();
    return novatrio::get_or_create_impostazioni(*f.app, db);
  }
  void save_settings(const novatrio::ImpostazioniContabilita& s) {
    auto db = f.db();
    novatrio::contabilita_impostazioni_table().update(db, s);
    db.commit();
  }

  std::int64_t persona(const std::string& cognome, const std::string& nome, std::optional<std::string> email = {}) {
    return insert_persona(f, cognome, nome, true, std::move(email));
  }

  std::int64_t store(DocumentoOnorario d) { return insert_documento(f, std::move(d), novatrio::documento_tipo::fattura); }
  std::int64_t fattura(std::int64_t numero, std::int64_t anno, std::optional<std::string> totale = {},
                       std::optional<std::string> incassato = {}, std::optional<std::int64_t> persona_id = {},
                       std::optional<Date> data = {}) {
    DocumentoOnorario d;
    d.numero = numero;
    d.anno = anno;
    d.data_documento = data ? data : Date(static_cast<int>(anno), 6, 1);
    if (totale) d.totale = D(totale->c_str());
    if (incassato) d.importo_incassato = D(incassato->c_str());
    d.persona_id = persona_id;
    return store(d);
  }
  std::optional<DocumentoOnorario> get(std::int64_t id) {
    auto db = f.db();
    return documenti_onorari_table().get(db, id);
  }
  std::int64_t count() {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM documenti_onorari WHERE tipo = 'fattura'");
  }

  Fields form(const std::string& numero = "1", const std::string& anno = "2025") const {
    return {{"numero", numero},           {"anno", anno},          {"data_documento", "2025-03-01"},
            {"persona_id", std::to_string(cliente)}, {"compenso_netto", "1000.00"}, {"use_rimborso", "on"},
            {"use_cassa", "on"},          {"use_iva", "on"},       {"use_ritenuta", "on"}};
  }

  // The id in the 303 to the detail page, checking the outcome flag.
  static std::int64_t saved_id(const testkit::Reply& r, const std::string& flag = "created=1") {
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 2000);
    std::string loc = r.header("location").value_or("");
    std::smatch m;
    if (!std::regex_match(loc, m, std::regex("/contabilita/fatture/(\\d+)\\?" + flag))) {
      ADD_FAILURE() << "location " << loc;
      return 0;
    }
    return std::stoll(m[1]);
  }

  std::vector<std::int64_t> listed(const std::string& query) {
    auto r = c.get("/contabilita/fatture" + query);
    EXPECT_EQ(r.status, 200);
    last_list = r.body;
    std::vector<std::int64_t> ids;
    std::regex re("data-fattura-id=\"(\\d+)\"");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), re), end; it != end; ++it)
      ids.push_back(std::stoll((*it)[1]));
    return ids;
  }
  std::string last_list;
};

// ---- numbering and refusals ------------------------------------------------

TEST_F(Fatture, ANumberIsUsedOncePerYearAmongInvoices) {
  fattura(5, 2025);
  DocumentoOnorario nota;  // a fee note's numbers are a sequence of their own
  nota.tipo = "parcella";
  nota.numero = 6;
  nota.anno = 2025;
  store(nota);

  auto r = c.post_form("/contabilita/fatture/new", form("5", "2025"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(form_errors(r.body), std::vector<std::string>{"Esiste già una fattura con numero 5/2025"});
  EXPECT_EQ(input_value(r.body, "numero"), "5");
  EXPECT_EQ(count(), 1);
  saved_id(c.post_form("/contabilita/fatture/new", form("5", "2024")));
  saved_id(c.post_form("/contabilita/fatture/new", form("6", "2025")));

  const std::int64_t year = platform::util::local_today().year();
  fattura(41, year);
  auto page = c.get("/contabilita/fatture/new");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(input_value(page.body, "numero"), "42");
  EXPECT_EQ(input_value(page.body, "anno"), std::to_string(year));
}

TEST_F(Fatture, RefusalsCollectEveryMessageInOrderAndStoreNothing) {
  fattura(5, 2025);
  struct Case {
    const char* what;
    Fields changes;
    std::vector<std::string> messages;
  };
  const std::string nobody = "999999";
  const Case cases[] = {
      {"no client, net fee 0", {{"persona_id", ""}, {"compenso_netto", "0"}},
       {"Seleziona un cliente", "Compenso netto deve essere un valore positivo"}},
      {"client 0", {{"persona_id", "0"}}, {"Seleziona un cliente"}},
      {"number 0", {{"numero", "0"}}, {"Il numero della fattura deve essere un intero positivo."}},
      {"negative number, calculating", {{"numero", "-3"}, {"azione", "calcola_da_compenso"}},
       {"Il numero della fattura deve essere un intero positivo."}},
      {"year 0 and a negative number", {{"numero", "-1"}, {"anno", "0"}},
       {"Il numero della fattura deve essere un intero positivo.", "L'anno della fattura deve essere un intero positivo."}},
      {"negative year", {{"anno", "-2025"}}, {"L'anno della fattura deve essere un intero positivo."}},
      {"unknown client", {{"persona_id", nobody}}, {"Cliente non valido"}},
      {"everything wrong",
       {{"numero", "5"}, {"persona_id", "abc"}, {"data_documento", "01/03/2025"}, {"data_incasso", "ieri"},
        {"compenso_netto", "mille"}},
       {"Esiste già una fattura con numero 5/2025", "Seleziona un cliente", "Data documento non valida",
        "Il campo «Compenso netto» non è un importo valido.", "Data incasso non valida"}},
      {"backward with total 0 and net fee 0",
       {{"azione", "calcola_da_totale"}, {"totale", "0"}, {"compenso_netto", "0"}},
       {"Totale documento deve essere un valore positivo per il calcolo",
        "Compenso netto deve essere un valore positivo"}},
      {"forward with a negative net fee", {{"azione", "calcola_da_compenso"}, {"compenso_netto", "-1"}},
       {"Compenso netto deve essere un valore positivo per il calcolo", "Compenso netto deve essere un valore positivo"}},
      {"calculate with a bad date", {{"azione", "calcola_da_compenso"}, {"data_documento", "2025-02-30"}},
       {"Data documento non valida"}},
      {"backward calculation impossible",
       {{"azione", "calcola_da_totale"}, {"totale", "100"}, {"use_cassa", ""}, {"use_iva", ""},
        {"ritenuta_percentuale", "100"}, {"use_rimborso", ""}},
       {std::string("Errore nel calcolo: ") + novatrio::fee_calc::kOrdinaryDivisorZero}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Fields posted = with(form("7"), k.changes);
    auto r = c.post_form("/contabilita/fatture/new", posted);
    EXPECT_EQ(r.status, 400);
    std::vector<std::string> expected;
    for (const auto& m : k.messages) expected.push_back(esc(m));
    EXPECT_EQ(form_errors(r.body), expected);
    // The posted number and year come back as suggestions.
    for (const auto& [name, value] : posted)
      if (name == "numero" || name == "anno") {
        EXPECT_EQ(input_value(r.body, name), value);
      }
    EXPECT_EQ(count(), 1);
  }
}

TEST_F(Fatture, MissingOrMistypedDeclaredFieldsAre422) {
  const Fields cases[] = {
      {{"compenso_netto", ""}, {"azione", "calcola_da_totale"}, {"totale", "1229.12"}},
      {{"numero", ""}},
      {{"numero", "12a"}},
      {{"anno", "duemila"}},
      {{"data_documento", ""}},
  };
  for (const auto& changes : cases) {
    SCOPED_TRACE(changes.front().first + "=" + changes.front().second);
    EXPECT_EQ(c.post_form("/contabilita/fatture/new", with(form(), changes)).status, 422);
  }
  auto id = std::to_string(fattura(1, 2025));
  EXPECT_EQ(c.post_form("/contabilita/fatture/" + id + "/edit", with(form(), {{"anno", ""}})).status, 422);
  EXPECT_EQ(count(), 1);
}

// ---- the amounts --------------------------------------------------------------

TEST_F(Fatture, TheServerComputesTheStoredAmountsFromTheNetFee) {
  struct Case {
    const char* what;
    Fields changes;
    const char *rimborso, *cassa, *iva, *ritenuta, *subtotale, *totale;
  };
  const Case cases[] = {
      {"all switches, a wrong total posted", {{"totale", "5.00"}, {"rimborso_forfetario", "1"}},
       "150.00", "46.00", "263.12", "230.00", "1196.00", "1229.12"},
      {"switches all off",
       {{"use_rimborso", ""}, {"use_cassa", ""}, {"use_iva", ""}, {"use_ritenuta", ""}, {"spese", "100"}},
       "0.00", "0.00", "0.00", "0.00", "1100.00", "1100.00"},
      {"split payment", {{"split_payment", "on"}}, "150.00", "46.00", "263.12", "230.00", "1196.00", "966.00"},
  };
  int n = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto id = saved_id(c.post_form("/contabilita/fatture/new", with(form(std::to_string(n++)), k.changes)));
    auto d = get(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tipo, "fattura");
    EXPECT_EQ(d->stato, "bozza");
    EXPECT_EQ(dec(d->compenso_netto), "1000.00");
    EXPECT_EQ(dec(d->rimborso_forfetario), k.rimborso);
    EXPECT_EQ(dec(d->cassa), k.cassa);
    EXPECT_EQ(dec(d->iva), k.iva);
    EXPECT_EQ(dec(d->ritenuta), k.ritenuta);
    EXPECT_EQ(dec(d->subtotale), k.subtotale);
    EXPECT_EQ(dec(d->totale), k.totale);
    EXPECT_EQ(dec(d->iva_percentuale), "22.00");
  }

  // Flat rate: no VAT and no withholding, neither amounts nor rates, as
  // for fee notes; the invoice keeps the regime it was made under.
  auto s = settings();
  s.regime_fiscale = "forfettario";
  save_settings(s);
  auto d = get(saved_id(c.post_form("/contabilita/fatture/new",
                                    with(form("20"), {{"spese", "100"}, {"iva_percentuale", "10"}}))));
  EXPECT_EQ(dec(d->iva), "null");
  EXPECT_EQ(dec(d->ritenuta), "null");
  EXPECT_EQ(dec(d->totale), "1296.00");
  EXPECT_EQ(dec(d->iva_percentuale), "null");
  EXPECT_EQ(dec(d->ritenuta_percentuale), "null");
  EXPECT_EQ(d->regime_fiscale, std::optional<std::string>("forfettario"));
  EXPECT_TRUE(has(c.get("/contabilita/fatture/new").body, "name=\"use_iva\" value=\"1\" disabled"));
}

TEST_F(Fatture, CalculateActionsShowTheAmountsAndStoreNothing) {
  auto r = c.post_form("/contabilita/fatture/new",
                       with(form("3"), {{"azione", "calcola_da_totale"}, {"totale", "1229.12"}, {"compenso_netto", "1"},
                                        {"descrizione", "Parere"}}));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 2000);
  EXPECT_EQ(input_value(r.body, "compenso_netto"), "1.000,00");
  EXPECT_EQ(input_value(r.body, "totale"), "1.229,12");
  EXPECT_EQ(input_value(r.body, "numero"), "3");
  EXPECT_TRUE(has(r.body, "263,12 €"));
  EXPECT_TRUE(has(r.body, ">Parere</textarea>"));
  EXPECT_TRUE(has(r.body, "action=\"/contabilita/fatture/new\""));
  EXPECT_TRUE(form_errors(r.body).empty());

  r = c.post_form("/contabilita/fatture/new", with(form("3"), {{"azione", "calcola_da_compenso"}, {"use_iva", ""}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(input_value(r.body, "totale"), "966,00");
  EXPECT_FALSE(has(r.body, "name=\"use_iva\" value=\"1\" checked"));
  EXPECT_TRUE(has(r.body, "name=\"use_cassa\" value=\"1\" checked"));
  EXPECT_EQ(count(), 0);
}

// Amounts typed the Italian way are read as meant; one that cannot be read or
// stored is refused on its field, the form showing everything as typed.
TEST_F(Fatture, TypedAmountsAreReadTheItalianWayOrRefusedOnTheirField) {
  auto d = get(saved_id(c.post_form(
      "/contabilita/fatture/new",
      with(form("1"), {{"compenso_netto", "1.000,00"}, {"spese", "1.000"}, {"importo_incassato", "1.229,12"},
                       {"iva_percentuale", "22,00"}, {"data_incasso", "2025-03-02"}}))));
  EXPECT_EQ(dec(d->compenso_netto), "1000.00");
  EXPECT_EQ(dec(d->spese), "1.00");  // a lone dot is the decimal point
  EXPECT_EQ(dec(d->totale), "1230.12");
  EXPECT_EQ(dec(d->importo_incassato), "1229.12");
  auto calc = c.post_form("/contabilita/fatture/new",
                          with(form("2"), {{"azione", "calcola_da_totale"}, {"totale", "1.229,12"}}));
  EXPECT_EQ(input_value(calc.body, "compenso_netto"), "1.000,00");

  const std::string max = "9.999.999.999,99";
  struct Case {
    const char* field;
    const char* typed;
    const char* azione;
    std::string message;
  };
  const Case cases[] = {
      {"compenso_netto", "1.000,00 euro", "salva", "Il campo «Compenso netto» non è un importo valido."},
      {"compenso_netto", "1e27", "calcola_da_compenso",
       "Il campo «Compenso netto» supera l'importo massimo gestito (" + max + ")."},
      {"totale", "1e27", "calcola_da_totale", "Il campo «Totale da pagare» supera l'importo massimo gestito (" + max + ")."},
      {"totale", "mille", "salva", "Il campo «Totale da pagare» non è un importo valido."},
      {"spese", "-10000000000", "salva", "Il campo «Spese anticipate» è sotto l'importo minimo gestito (-" + max + ")."},
      {"importo_incassato", "1e27", "salva",
       "Il campo «Importo incassato» supera l'importo massimo gestito (" + max + ")."},
      {"ritenuta_percentuale", "20%", "salva", "Il campo «Aliquota ritenuta d'acconto» non è una percentuale valida."},
      {"rimborso_forfetario_percentuale", "1000", "calcola_da_compenso",
       "Il campo «Aliquota rimborso forfetario» supera la percentuale massima gestita (999,99)."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.field) + "=" + k.typed);
    auto r = c.post_form("/contabilita/fatture/new",
                         with(form("7"), {{k.field, k.typed}, {"azione", k.azione}, {"descrizione", "Parere"}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(form_errors(r.body), std::vector<std::string>{esc(k.message)});
    EXPECT_EQ(input_value(r.body, k.field), esc(k.typed));
    EXPECT_TRUE(has(r.body, ">Parere</textarea>"));
    EXPECT_EQ(count(), 1);
  }

  // Amounts in range whose result is not: the calculation says so.
  auto big = c.post_form("/contabilita/fatture/new", with(form("8"), {{"compenso_netto", "9.999.999.999,99"}}));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(form_errors(big.body),
            std::vector<std::string>{esc("Errore nel calcolo: un importo supera l'importo massimo gestito (" + max + ")")});

  // An edit refused the same way changes nothing.
  const std::string edit = "/contabilita/fatture/" + std::to_string(d->id) + "/edit";
  EXPECT_EQ(c.post_form(edit, with(form("1"), {{"importo_incassato", "tutto"}, {"descrizione", "Nuova"}})).status, 400);
  EXPECT_EQ(dec(get(d->id)->importo_incassato), "1229.12");
  EXPECT_FALSE(get(d->id)->descrizione);
}

// A rate typed as 0 is what the amount was computed with, so it is what is
// kept; only an empty field takes the settings default.
TEST_F(Fatture, TheStoredRateIsTheOneTheCalculationUsed) {
  struct Case {
    const char* field;
    const char* use;  // its switch
    std::optional<Decimal> DocumentoOnorario::*rate;
    std::optional<Decimal> DocumentoOnorario::*value;
    const char *default_rate, *default_value;
  };
  const Case cases[] = {
      {"rimborso_forfetario_percentuale", "use_rimborso", &DocumentoOnorario::rimborso_forfetario_percentuale,
       &DocumentoOnorario::rimborso_forfetario, "15.00", "150.00"},
      {"cassa_percentuale", "use_cassa", &DocumentoOnorario::cassa_percentuale, &DocumentoOnorario::cassa, "4.00", "46.00"},
      {"iva_percentuale", "use_iva", &DocumentoOnorario::iva_percentuale, &DocumentoOnorario::iva, "22.00", "263.12"},
      {"ritenuta_percentuale", "use_ritenuta", &DocumentoOnorario::ritenuta_percentuale, &DocumentoOnorario::ritenuta,
       "20.00", "230.00"},
  };
  int n = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.field);
    const std::string numero = std::to_string(n++);
    auto zero = get(saved_id(c.post_form("/contabilita/fatture/new", with(form(numero), {{k.field, "0"}}))));
    EXPECT_EQ(dec((*zero).*k.rate), "0.00");
    EXPECT_EQ(dec((*zero).*k.value), "0.00");
    auto empty = get(saved_id(c.post_form("/contabilita/fatture/new", with(form(std::to_string(n++)), {{k.field, ""}}))));
    EXPECT_EQ(dec((*empty).*k.rate), k.default_rate);
    EXPECT_EQ(dec((*empty).*k.value), k.default_value);

    // The unsaved invoice of a calculation shows the same rates.
    auto shown = c.post_form("/contabilita/fatture/new",
                             with(form("99"), {{k.field, "0"}, {"azione", "calcola_da_compenso"}}));
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(input_value(shown.body, k.field), "0,00");
    shown = c.post_form("/contabilita/fatture/new", with(form("99"), {{"azione", "calcola_da_compenso"}}));
    std::string shown_rate = k.default_rate;  // in the field the Italian way: 15,00
    std::replace(shown_rate.begin(), shown_rate.end(), '.', ',');
    EXPECT_EQ(input_value(shown.body, k.field), shown_rate);

    // The edit save follows the same rule, and a stored 0 opens with its switch on.
    const std::string edit = "/contabilita/fatture/" + std::to_string(zero->id) + "/edit";
    saved_id(c.post_form(edit, with(form(numero), {{k.field, ""}})), "updated=1");
    EXPECT_EQ(dec((*get(zero->id)).*k.rate), k.default_rate);
    EXPECT_EQ(dec((*get(zero->id)).*k.value), k.default_value);
    saved_id(c.post_form(edit, with(form(numero), {{k.field, "0,00"}})), "updated=1");
    EXPECT_EQ(dec((*get(zero->id)).*k.rate), "0.00");
    EXPECT_TRUE(has(c.get(edit).body, "name=\"" + std::string(k.use) + "\" value=\"1\" checked"));
  }
  // With no default in the settings the calculation counts 0, and so is stored.
  auto s = settings();
  s.iva_percentuale_default.reset();
  save_settings(s);
  auto d = get(saved_id(c.post_form("/contabilita/fatture/new", with(form("50"), {}))));
  EXPECT_EQ(dec(d->iva_percentuale), "0.00");
  EXPECT_EQ(dec(d->iva), "0.00");
}

// ---- payment data and edit ---------------------------------------------------

TEST_F(Fatture, PaymentDataAreStoredAndKeptByAnEditThatLeavesThemEmpty) {
  auto id = saved_id(c.post_form(
      "/contabilita/fatture/new",
      with(form("4"), {{"data_incasso", "2025-03-01"}, {"importo_incassato", "1229.12"}, {"metodo_pagamento", " bonifico "}})));
  auto d = get(id);
  EXPECT_EQ(d->data_incasso, Date(2025, 3, 1));
  EXPECT_EQ(dec(d->importo_incassato), "1229.12");
  EXPECT_EQ(d->metodo_pagamento, "bonifico");

  // Make it look generated from a fee note: the edit must not touch the link.
  DocumentoOnorario nota;
  nota.tipo = "parcella";
  nota.numero = 1;
  nota.anno = 2025;
  auto nota_id = store(nota);
  {
    auto db = f.db();
    db.exec("UPDATE documenti_onorari SET documento_origine_id = ?, stato = 'emessa' WHERE id = ?", nota_id, id);
    db.commit();
  }
  const std::string path = "/contabilita/fatture/" + std::to_string(id) + "/edit";
  auto page = c.get(path);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(input_value(page.body, "numero"), "4");
  EXPECT_EQ(input_value(page.body, "importo_incassato"), "1.229,12");

  saved_id(c.post_form(path, with(form("4"), {{"compenso_netto", "2000"}, {"data_incasso", "non è una data"},
                                               {"descrizione", "Causa di lavoro"}})),
           "updated=1");
  d = get(id);
  EXPECT_EQ(d->data_incasso, Date(2025, 3, 1));
  EXPECT_EQ(dec(d->importo_incassato), "1229.12");
  EXPECT_EQ(d->metodo_pagamento, "bonifico");
  EXPECT_EQ(dec(d->totale), "2458.24");
  EXPECT_EQ(d->descrizione, "Causa di lavoro");
  EXPECT_EQ(d->stato, "emessa");
  EXPECT_EQ(d->documento_origine_id, nota_id);

  // A refused edit shows what was posted, and stores none of it.
  fattura(9, 2025);
  auto r = c.post_form(path, with(form("9"), {{"descrizione", "Testo nuovo"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(form_errors(r.body), std::vector<std::string>{"Esiste già una fattura con numero 9/2025"});
  EXPECT_TRUE(has(r.body, ">Testo nuovo</textarea>"));
  EXPECT_EQ(get(id)->descrizione, "Causa di lavoro");

  // A calculation in edit mode posts back to the edit route.
  r = c.post_form(path, with(form("4"), {{"azione", "calcola_da_compenso"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "action=\"" + path + "\""));
  EXPECT_EQ(input_value(r.body, "importo_incassato"), "1.229,12");
}

TEST_F(Fatture, OtherKindsAndUnknownIdsAreNotFound) {
  DocumentoOnorario nota;
  nota.tipo = "parcella";
  nota.numero = 1;
  nota.anno = 2025;
  const std::string nid = std::to_string(store(nota));
  for (const std::string& id : {nid, std::string("424242")}) {
    SCOPED_TRACE(id);
    const std::string base = "/contabilita/fatture/" + id;
    for (const auto& [reply, detail] :
         {std::pair{c.get(base), "Fattura non trovata."}, std::pair{c.get(base + "/edit"), "Fattura non trovata"},
          std::pair{c.post_form(base + "/edit", form("8")), "Fattura non trovata"},
          std::pair{c.post_form(base + "/send_email", {}), "Fattura non trovata."}}) {
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(reply.json()["detail"], detail);
    }
    auto del = c.post_form(base + "/delete", {});
    EXPECT_EQ(del.status, 303);
    EXPECT_EQ(del.header("location"), "/contabilita/fatture");
  }
  EXPECT_TRUE(get(std::stoll(nid)));
  EXPECT_EQ(f.client().get("/contabilita/fatture").status, 303);
}

TEST_F(Fatture, DeleteRedirectsWithTheFlagAndTheListSaysSo) {
  auto id = fattura(1, 2025);
  auto r = c.post_form("/contabilita/fatture/" + std::to_string(id) + "/delete", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/contabilita/fatture?deleted=1");
  EXPECT_FALSE(get(id));
  EXPECT_TRUE(has(c.get("/contabilita/fatture?deleted=1").body, "Fattura eliminata."));
}

TEST_F(Fatture, DetailShowsTheOriginFeeNoteAndTheCreatedNotice) {
  DocumentoOnorario nota;
  nota.tipo = "parcella";
  nota.numero = 2;
  nota.anno = 2024;
  auto nota_id = store(nota);
  DocumentoOnorario inv;
  inv.numero = 3;
  inv.anno = 2025;
  inv.documento_origine_id = nota_id;
  inv.persona_id = cliente;
  inv.totale = D("1229.12");
  auto id = store(inv);
  auto r = c.get("/contabilita/fatture/" + std::to_string(id) + "?created=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Fattura creata."));
  EXPECT_TRUE(has(r.body, "Fattura 3/2025"));
  EXPECT_TRUE(has(r.body, "1.229,12 €"));
  EXPECT_TRUE(has(r.body, "href=\"/contabilita/parcelle/" + std::to_string(nota_id) + "\" id=\"parcella-origine\""));
  EXPECT_TRUE(has(r.body, "Invia per email"));
  listed("");
  EXPECT_TRUE(has(last_list, "/contabilita/parcelle/" + std::to_string(nota_id) + "\" class=\"parcella-origine\">Parcella 2/2024"));
}

// ---- list ---------------------------------------------------------------------

TEST_F(Fatture, ListFiltersAndSearch) {
  auto bianchi = persona("Bianchi", "Anna");
  auto paid = fattura(1, 2025, "100.00", "100.00", cliente, Date(2025, 1, 10));
  auto partial = fattura(2, 2025, "100.00", "40.00", bianchi, Date(2025, 2, 1));
  auto future = fattura(3, 2025, "50.00", {}, cliente, Date(2999, 1, 1));
  auto old = fattura(2025, 2024, "10.00", "10.00", {}, Date(2024, 5, 5));
  DocumentoOnorario nota;  // fee notes never appear here
  nota.tipo = "parcella";
  nota.numero = 1;
  nota.anno = 2025;
  store(nota);

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
    const char* non_pagato;
  };
  const Case cases[] = {
      {"", {paid, partial, future, old}, "110,00 €"},
      {"?filtro=pagate", {paid, old}, "0,00 €"},
      {"?filtro=non_pagate", {partial, future}, "110,00 €"},
      {"?filtro=scadute", {partial}, "60,00 €"},
      {"?filtro=altro", {paid, partial, future, old}, "110,00 €"},
      {"?q=2/2025", {partial}, "60,00 €"},
      {"?q=/2024", {old}, "0,00 €"},
      {"?q=2025", {paid, partial, future, old}, "110,00 €"},
      {"?q=bianchi", {partial}, "60,00 €"},
      {"?filtro=non_pagate&q=rossi", {future}, "50,00 €"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    EXPECT_EQ(listed(k.query), k.ids);
    EXPECT_TRUE(has(last_list, std::string("Totale non pagato: <strong>") + k.non_pagato)) << k.non_pagato;
  }
}

// ---- PDF -----------------------------------------------------------------------


TEST_F(Fatture, WithoutAConverterPdfAndMailAnswer500) {
  auto id = std::to_string(fattura(1, 2025));
  f.app->pdf = nullptr;
  auto r = c.get("/contabilita/fatture/" + id + "/pdf");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], novatrio::documenti::kPdfUnavailable);
  for (const std::string& path : {"/contabilita/fatture/" + id + "/send_email", std::string("/contabilita/parcelle/1/send_email")}) {
    r = c.post_form(path, {});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["detail"].get<std::string>().rfind("Invio email non disponibile: ", 0), 0u);
  }
}

TEST_F(Fatture, PdfIsNamedAfterNumberAndYearAndReadsLikeTheDocument) {
  {
    auto db = f.db();
    auto p = *novatrio::persone_table().get(db, cliente);
    p.cf = "RSSMRA80A01H501U";
    p.indirizzo = "Via Roma 1";
    p.citta = "Milano";
    novatrio::persone_table().update(db, p);
    db.commit();
  }
  auto s = settings();
  s.intestazione_documenti = "Studio Legale Verdi";
  s.iban = "IT60X0542811101000000123456";
  s.piede_pagina_fattura = "Documento privo di valenza fiscale";
  s.piede_pagina_parcella = "Piede della parcella";
  save_settings(s);
  auto full = saved_id(c.post_form("/contabilita/fatture/new",
                                   with(form("12", "2025"), {{"descrizione", "Assistenza stragiudiziale"},
                                                             {"data_incasso", "2025-03-05"},
                                                             {"importo_incassato", "1229.12"},
                                                             {"metodo_pagamento", "bonifico"}})));
  DocumentoOnorario bare;  // no year, no client, no amounts
  bare.numero = 12;
  auto no_year = store(bare);
  DocumentoOnorario nota;  // stored without its rates
  nota.tipo = "parcella";
  nota.numero = 7;
  nota.anno = 2025;
  nota.compenso_netto = D("1000.00");
  nota.iva = D("263.12");
  nota.cassa = D("46.00");
  nota.totale = D("1229.12");
  auto nota_id = store(nota);

  if (!f.app->pdf) GTEST_SKIP() << "weasyprint not installed";
  auto r = c.get("/contabilita/fatture/" + std::to_string(full) + "/pdf");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/pdf");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"fattura_12_2025.pdf\"");
  EXPECT_EQ(r.body.rfind("%PDF", 0), 0u);
  auto bare_reply = c.get("/contabilita/fatture/" + std::to_string(no_year) + "/pdf");
  ASSERT_EQ(bare_reply.status, 200);
  EXPECT_EQ(bare_reply.header("content-disposition"), "attachment; filename=\"fattura_12_.pdf\"");
  auto nota_pdf = c.get("/contabilita/parcelle/" + std::to_string(nota_id) + "/pdf");
  ASSERT_EQ(nota_pdf.status, 200);

  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) GTEST_SKIP() << "pdftotext not installed";
  std::string text = pdf_text(r.body, f.tmp.path());
  for (const char* expected :
       {"Studio Legale Verdi", "Fattura n. 12/2025", "Data: 01/03/2025", "Rossi Mario", "C.F. RSSMRA80A01H501U",
        "Via Roma 1", "Assistenza stragiudiziale", "1.000,00 €", "15,00 %", "4,00 %", "22,00 %", "20,00 %", "263,12 €",
        "− 230,00 €", "1.229,12 €", "IT60X0542811101000000123456", "05/03/2025 (bonifico)",
        "Documento privo di valenza fiscale"})
    EXPECT_TRUE(has(text, expected)) << expected << "\n" << text;
  EXPECT_FALSE(has(text, "Piede della parcella"));
  EXPECT_TRUE(has(pdf_text(bare_reply.body, f.tmp.path()), "Fattura n. 12"));

  // A fee note stored without rates shows none, not today's settings.
  std::string nota_text = pdf_text(nota_pdf.body, f.tmp.path());
  for (const char* expected : {"Parcella n. 7/2025", "263,12 €", "Piede della parcella"})
    EXPECT_TRUE(has(nota_text, expected)) << expected << "\n" << nota_text;
  for (const char* rate : {"4,00 %", "22,00 %"}) EXPECT_FALSE(has(nota_text, rate)) << rate << "\n" << nota_text;
}

}  // namespace

namespace {

// Amounts nobody types but a form can carry: each post answers (no 500,
// no hang) and whatever is stored reads back as a number.
TEST_F(Fatture, HostileAmountsAreAnsweredAndNeverStoredBroken) {
  const std::string huge(5000, '9');
  for (const std::string& v : {std::string("1e999999999"), std::string("-1e999999999"), std::string("1e-999999999"),
                               huge, std::string("NaN"), std::string("Infinity"), std::string("sNaN"),
                               std::string("0x10"), std::string("1_000"), std::string("١٢٣"), std::string("1e28"),
                               std::string("99999999999999999.99")}) {
    for (const char* azione : {"salva", "calcola_da_compenso", "calcola_da_totale"}) {
      Fields fields = form(std::to_string(count() + 1));
      for (auto& [k, val] : fields)
        if (k == "compenso_netto") val = v;
      fields.emplace_back("spese", v);
      fields.emplace_back("totale", v);
      fields.emplace_back("iva_percentuale", v);
      fields.emplace_back("azione", azione);
      auto r = c.post_form("/contabilita/fatture/new", fields);
      EXPECT_TRUE(r.status == 200 || r.status == 303 || r.status == 400) << v << " " << azione << " " << r.status;
      // Messages are the office's own, in Italian, not the arithmetic's.
      EXPECT_EQ(r.body.find("quantize"), std::string::npos) << v << " " << azione;
      EXPECT_EQ(r.body.find("out of range"), std::string::npos) << v << " " << azione;
    }
  }
  auto db = f.db();
  for (const auto& row : db.query("SELECT totale FROM documenti_onorari WHERE totale IS NOT NULL"))
    EXPECT_TRUE(Decimal::parse(row.get<std::string>(0)).has_value()) << row.get<std::string>(0);
}

}  // namespace
