// The accounting records, the settings row and its page, the home flag and
// the readable document number.
#include <gtest/gtest.h>

#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/accounting/models_contabilita.h"
#include "app_fixture.h"
#include "contabilita_support.h"

namespace {

using novatrio::DocumentoOnorario;
using novatrio::ImpostazioniContabilita;
using platform::money::Decimal;
using testkit::Fields;

// Keeps a missing number apart from zero: an unset percentage prints null, while a stored 0 prints
// 0.00. The table tests rely on that difference.
std::string dec_text(const std::optional<Decimal>& d) { return d ? d->to_string() : "null"; }
// The quotes make an empty string, printed as '', distinguishable from a missing one, printed as
// null. Several values can then be joined and compared in one go.
std::string str(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "null"; }

// Opens its own database handle on each call, so it reads what a request has stored and not a copy
// the test still holds. The result is dereferenced unchecked: call it only after a GET or an
// accepted POST of the settings page has created the row.
ImpostazioniContabilita read_settings(apptest::AppFixture& f) {
  auto db = f.db();
  return *novatrio::first_impostazioni(db);
}

// A complete form; each case changes or drops some fields.
Fields complete_form() {
  // The fields fe_split_payment, albo_provincia, albo_data_iscrizione and fe_codice_destinatario
  // are left out on purpose or by need of the cases: those that test the first three add them
  // through with(), and the last is never posted. Other tests compare against the values here, for
  // example Roma and 4, so a change must be carried over to them.
  return {{"intestazione_documenti", "Studio Legale Rossi"},
          {"rimborso_forfetario_percentuale_default", "15"},
          {"cassa_forense_percentuale_default", "4"},
          {"iva_percentuale_default", "22"},
          {"ritenuta_acconto_percentuale_default", "20"},
          {"piede_pagina_parcella", "Pagamento a 30 giorni"},
          {"piede_pagina_fattura", "Grazie"},
          {"piede_pagina_nota_credito", "Storno"},
          {"regime_fiscale", "ordinario"},
          {"denominazione", "Studio Rossi"},
          {"indirizzo", "Via Roma 1"},
          {"cap", "00100"},
          {"citta", "Roma"},
          {"provincia", "RM"},
          {"nazione", "IT"},
          {"telefono", "06 1234567"},
          {"email", "studio@rossi.test"},
          {"pec", "studio@pec.rossi.test"},
          {"codice_fiscale", "RSSMRA80A01H501U"},
          {"partita_iva", "01234567890"},
          {"iban", "IT60X0542811101000000123456"},
          {"pec_destinataria_sdi", "sdi01@pec.fatturapa.it"}};
}

// Takes the form by value, so the caller's fields stay untouched. Names in dropped go first and
// changes are applied afterwards, so a name given in both ends up present with the changed value.
Fields with(Fields form, const Fields& changes, const std::vector<std::string>& dropped = {}) {
  for (const auto& name : dropped) std::erase_if(form, [&](const auto& kv) { return kv.first == name; });
  for (const auto& [k, v] : changes) {
    // The old entry is erased before the new one is appended. Without this the form would carry
    // the same name twice, and the result would depend on which one the handler reads. A name the
    // form lacks is simply added.
    std::erase_if(form, [&](const auto& kv) { return kv.first == k; });
    form.emplace_back(k, v);
  }
  return form;
}

// Follows the row from absent to created: no row before the request, one row with defaults after
// the first GET, and still one after the second.
TEST(ContabilitaSettings, FirstGetCreatesTheRowWithItsDefaults) {
  apptest::AppFixture f;
  {
    // The inner block ends this handle before the page request runs. The row is looked up again
    // later through a fresh one.
    auto db = f.db();
    EXPECT_FALSE(novatrio::first_impostazioni(db));
    // With no row at all the database overload answers false instead of failing.
    EXPECT_FALSE(novatrio::contabilita_ok(db));
  }
  auto c = f.signed_in();
  auto r = c.get("/contabilita/impostazioni");
  ASSERT_EQ(r.status, 200);
  // The saved message belongs to an accepted POST. A GET must not show it, even when it has just
  // created the row.
  EXPECT_EQ(r.body.find("Impostazioni salvate"), std::string::npos);
  // The page writes numbers with a decimal comma, while the stored text uses a point: 15.00 in the
  // row is 15,00 in the input.
  EXPECT_NE(r.body.find("value=\"15,00\""), std::string::npos);

  auto s = read_settings(f);
  // The heading starts as an empty string, not null.
  EXPECT_EQ(str(s.intestazione_documenti), "''");
  EXPECT_EQ(dec_text(s.rimborso_forfetario_percentuale_default), "15.00");
  EXPECT_EQ(dec_text(s.cassa_forense_percentuale_default), "4.00");
  EXPECT_EQ(dec_text(s.iva_percentuale_default), "22.00");
  EXPECT_EQ(dec_text(s.ritenuta_acconto_percentuale_default), "20.00");
  EXPECT_EQ(s.regime_fiscale, "ordinario");
  EXPECT_EQ(str(s.nazione), "'IT'");
  EXPECT_EQ(str(s.fe_codice_destinatario), "'0000000'");
  // Compared with an optional holding false, so a null column fails too. A plain check for
  // falsehood would not tell the two apart.
  EXPECT_EQ(s.fe_split_payment, std::optional<bool>(false));
  EXPECT_EQ(str(s.pec_destinataria_sdi), "'sdi01@pec.fatturapa.it'");

  // A second request reuses the row.
  c.get("/contabilita/impostazioni");
  auto db = f.db();
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM contabilita_impostazioni"), 1);
  // Money is stored as exact two-decimal text, not as a real.
  auto row = db.query_one("SELECT typeof(iva_percentuale_default) AS t, iva_percentuale_default AS v "
                          "FROM contabilita_impostazioni");
  EXPECT_EQ(row->get<std::string>("t"), "text");
  EXPECT_EQ(row->get<std::string>("v"), "22.00");
}

TEST(ContabilitaSettings, SettingsNeedSignIn) {
  apptest::AppFixture f;
  auto anon = f.client();
  EXPECT_EQ(anon.get("/contabilita/impostazioni").status, 303);
  // The form is complete, so nothing but the absent sign-in can turn it away.
  EXPECT_EQ(anon.post_form("/contabilita/impostazioni", complete_form()).status, 303);
  auto db = f.db();
  // The first signed-in GET would create the row, so its absence shows that neither anonymous
  // request got as far as the settings code.
  EXPECT_FALSE(novatrio::first_impostazioni(db));
}

// Every accounting route checks the sign-in before anything else: an
// anonymous request goes to /login whatever else is wrong with it (a
// missing document, fields that fail conversion, no PDF converter); a post
// of a signed-in browser from another site is refused and changes nothing.
TEST(ContabilitaRoutes, TheGuardComesFirst) {
  apptest::AppFixture f;
  // With the converter gone, a PDF route that looked for it before checking the sign-in would not
  // answer with the expected redirect.
  f.app->pdf.reset();
  // The database is fresh, so id 999 names no document. A handler that loaded the document before
  // checking the sign-in would give itself away. A new accounting route belongs in this table,
  // since both loops below run from it.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/contabilita/dashboard"},
      {"GET", "/contabilita/impostazioni"},
      {"POST", "/contabilita/impostazioni"},
      {"GET", "/contabilita/parcelle"},
      {"GET", "/contabilita/parcelle/new"},
      {"POST", "/contabilita/parcelle/new"},
      {"GET", "/contabilita/parcelle/999"},
      {"GET", "/contabilita/parcelle/999/edit"},
      {"POST", "/contabilita/parcelle/999/edit"},
      {"GET", "/contabilita/parcelle/999/pdf"},
      {"POST", "/contabilita/parcelle/999/delete"},
      {"POST", "/contabilita/parcelle/999/send_email"},
      {"POST", "/contabilita/parcelle/999/genera_fattura"},
      {"GET", "/contabilita/fatture"},
      {"GET", "/contabilita/fatture/new"},
      {"POST", "/contabilita/fatture/new"},
      {"GET", "/contabilita/fatture/999"},
      {"GET", "/contabilita/fatture/999/edit"},
      {"POST", "/contabilita/fatture/999/edit"},
      {"GET", "/contabilita/fatture/999/pdf"},
      {"POST", "/contabilita/fatture/999/delete"},
      {"POST", "/contabilita/fatture/999/send_email"},
      {"GET", "/contabilita/fatture/999/xml"},
      {"POST", "/contabilita/fatture/999/invia_pec"},
  };
  auto anon = f.client();
  for (const auto& [method, path] : routes) {
    // The same body goes out with each method, but only a POST declares it as a form. The value
    // abc cannot be converted to a number, so a handler that parsed its fields first would not
    // reach the redirect.
    auto r = anon.request(method, path, "numero=abc", method == std::string("POST") ? "application/x-www-form-urlencoded" : "");
    EXPECT_EQ(r.status, 303) << method << " " << path;
    EXPECT_EQ(r.header("location").value_or(""), "/login") << method << " " << path;
  }
  // This client passes the sign-in check, which leaves the foreign Origin header as the reason for
  // the 403.
  auto c = f.signed_in();
  for (const auto& [method, path] : routes) {
    // Only posts are tried here. A signed-in GET of the settings page would also create the row,
    // and the last check of this test would then fail.
    if (method != std::string("POST")) continue;
    auto r = c.request(method, path, "", "application/x-www-form-urlencoded", {{"Origin", "http://altro.test"}});
    EXPECT_EQ(r.status, 403) << path;
  }
  auto db = f.db();
  // Covers both loops at once: no anonymous request and no cross-site post has created the
  // settings row.
  EXPECT_FALSE(novatrio::first_impostazioni(db));
}

// The cases share one fixture, so each post overwrites the row the case before it left. That
// matters for clearing: albo_provincia holds RM when the empty case runs, and null is expected, so
// an empty field must wipe the old value and not be skipped.
TEST(ContabilitaSettings, PostStoresEachFieldByItsRule) {
  apptest::AppFixture f;
  auto c = f.signed_in();
  // The fields changes and dropped are handed to with() on top of the complete form, read picks
  // the column under test, and expected is written in the notation of the text helpers.
  struct Case {
    const char* name;
    Fields changes;
    std::vector<std::string> dropped;
    // Returns text for whatever type the column has, so decimals, strings, flags and dates fit in
    // one table.
    std::function<std::string(const ImpostazioniContabilita&)> read;
    std::string expected;
  };
  auto refund = [](const ImpostazioniContabilita& s) { return dec_text(s.rimborso_forfetario_percentuale_default); };
  auto nazione = [](const ImpostazioniContabilita& s) { return str(s.nazione); };
  // Prints three states, so a flag left null would not pass for a stored false.
  auto split = [](const ImpostazioniContabilita& s) {
    return s.fe_split_payment ? (*s.fe_split_payment ? "true" : "false") : "null";
  };
  // The regime is a plain string without a null state, so an unknown or absent value has to become
  // ordinario.
  auto regime = [](const ImpostazioniContabilita& s) { return s.regime_fiscale; };
  // An unreadable date is stored as null and the page is still accepted, unlike an unreadable
  // rate, which refuses the whole page.
  auto albo_data = [](const ImpostazioniContabilita& s) {
    return s.albo_data_iscrizione ? platform::util::to_iso(*s.albo_data_iscrizione) : "null";
  };
  // An empty or absent percentage becomes null, but 0 is kept as 0.00, because contabilita_ok
  // treats only the former as missing. Some empty fields fall back instead: nazione to IT and the
  // intake address to its default. The split payment flag is true for the value on, while 1 and
  // true give false.
  const Case cases[] = {
      {"comma decimal", {{"rimborso_forfetario_percentuale_default", "15,5"}}, {}, refund, "15.50"},
      {"point decimal", {{"rimborso_forfetario_percentuale_default", "12.5"}}, {}, refund, "12.50"},
      {"empty percentage", {{"rimborso_forfetario_percentuale_default", ""}}, {}, refund, "null"},
      {"percentage absent", {}, {"rimborso_forfetario_percentuale_default"}, refund, "null"},
      {"zero percentage", {{"rimborso_forfetario_percentuale_default", "0"}}, {}, refund, "0.00"},
      {"nazione lower case with blanks", {{"nazione", "  it "}}, {}, nazione, "'IT'"},
      {"nazione other country", {{"nazione", "fr"}}, {}, nazione, "'FR'"},
      {"nazione empty", {{"nazione", ""}}, {}, nazione, "'IT'"},
      {"albo_provincia upper-cased", {{"albo_provincia", " rm "}}, {},
       [](const auto& s) { return str(s.albo_provincia); }, "'RM'"},
      {"albo_provincia empty", {{"albo_provincia", ""}}, {}, [](const auto& s) { return str(s.albo_provincia); },
       "null"},
      {"provincia as typed", {{"provincia", "rm"}}, {}, [](const auto& s) { return str(s.provincia); }, "'rm'"},
      {"split payment on", {{"fe_split_payment", "on"}}, {}, split, "true"},
      {"split payment 1", {{"fe_split_payment", "1"}}, {}, split, "false"},
      {"split payment true", {{"fe_split_payment", "true"}}, {}, split, "false"},
      {"split payment absent", {}, {"fe_split_payment"}, split, "false"},
      {"intake address empty", {{"pec_destinataria_sdi", "  "}}, {},
       [](const auto& s) { return str(s.pec_destinataria_sdi); }, "'sdi01@pec.fatturapa.it'"},
      {"intake address trimmed", {{"pec_destinataria_sdi", " altro@pec.test "}}, {},
       [](const auto& s) { return str(s.pec_destinataria_sdi); }, "'altro@pec.test'"},
      {"flat-rate regime", {{"regime_fiscale", "forfettario"}}, {}, regime, "forfettario"},
      {"unknown regime", {{"regime_fiscale", "misto"}}, {}, regime, "ordinario"},
      {"regime absent", {}, {"regime_fiscale"}, regime, "ordinario"},
      {"registration date", {{"albo_data_iscrizione", "2010-03-15"}}, {}, albo_data, "2010-03-15"},
      {"registration date not ISO", {{"albo_data_iscrizione", "15/03/2010"}}, {}, albo_data, "null"},
      {"registration date impossible", {{"albo_data_iscrizione", "2010-02-30"}}, {}, albo_data, "null"},
      {"empty heading stays a string", {{"intestazione_documenti", "   "}}, {},
       [](const auto& s) { return str(s.intestazione_documenti); }, "''"},
      {"absent footers stay strings", {}, {"piede_pagina_parcella", "piede_pagina_fattura", "piede_pagina_nota_credito"},
       [](const auto& s) {
         // Three empty strings joined give six quotes. If one footer were null, the word null
         // would appear among them.
         return str(s.piede_pagina_parcella) + str(s.piede_pagina_fattura) + str(s.piede_pagina_nota_credito);
       },
       "''''''"},
      {"empty office data is null", {{"denominazione", " "}, {"telefono", ""}}, {"iban"},
       [](const auto& s) { return str(s.denominazione) + str(s.telefono) + str(s.iban); }, "nullnullnull"},
      {"texts are trimmed", {{"citta", "  Roma  "}, {"intestazione_documenti", "\n Studio \n"}}, {},
       [](const auto& s) { return str(s.citta) + str(s.intestazione_documenti); }, "'Roma''Studio'"},
  };
  for (const auto& k : cases) {
    auto r = c.post_form("/contabilita/impostazioni", with(complete_form(), k.changes, k.dropped));
    // Stops the test at a refused post, because the row would still hold the previous case's
    // values and the comparison below would mislead.
    ASSERT_EQ(r.status, 200) << k.name;
    EXPECT_NE(r.body.find("Impostazioni salvate"), std::string::npos) << k.name;
    // Checks the stored row, not the returned page, so a value that is shown correctly but never
    // saved is caught.
    EXPECT_EQ(k.read(read_settings(f)), k.expected) << k.name;
  }
  // The page shows what was stored.
  auto r = c.post_form("/contabilita/impostazioni", with(complete_form(), {{"cassa_forense_percentuale_default", "4,5"}}));
  // The value typed as 4,5 is stored as 4.50 and shown with both decimals as 4,50.
  EXPECT_NE(r.body.find("value=\"4,50\""), std::string::npos);
  auto db = f.db();
  // After the whole table of posts there is still one row: a post updates the existing settings
  // and does not add to them.
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM contabilita_impostazioni"), 1);
  // Columns no screen changes keep their values.
  EXPECT_EQ(str(read_settings(f).fe_codice_destinatario), "'0000000'");
}

// A rate that cannot be read, or does not fit its column, refuses the whole
// page: nothing is stored and the form comes back as typed.
TEST(ContabilitaSettings, AnUnreadableRateRefusesThePageOnItsField) {
  apptest::AppFixture f;
  auto c = f.signed_in();
  // Stores the baseline the refusals are measured against: Roma as town and 4.00 as contribution
  // rate.
  ASSERT_EQ(c.post_form("/contabilita/impostazioni", complete_form()).status, 200);
  struct Case {
    const char* field;
    const char* typed;
    const char* message;
  };
  // Two ways to fail, with different messages. The texts quindici and 22 % cannot be read as
  // numbers. The others can, but are out of range: in 1.234,5 the point groups thousands, giving
  // 1234.5, above 999,99, and -1000 is below -999,99.
  const Case cases[] = {
      {"rimborso_forfetario_percentuale_default", "quindici",
       "Il campo «Rimborso forfetario (%)» non è una percentuale valida."},
      {"cassa_forense_percentuale_default", "1.234,5",
       "Il campo «Cassa forense (%)» supera la percentuale massima gestita (999,99)."},
      {"iva_percentuale_default", "22 %", "Il campo «IVA (%)» non è una percentuale valida."},
      {"ritenuta_acconto_percentuale_default", "-1000",
       "Il campo «Ritenuta d'acconto (%)» è sotto la percentuale minima gestita (-999,99)."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.field);
    // The town is changed along with the bad rate. It is a valid value, so finding Milano in the
    // row afterwards would mean the page had been stored in part.
    auto r = c.post_form("/contabilita/impostazioni", with(complete_form(), {{k.field, k.typed}, {"citta", "Milano"}}));
    EXPECT_EQ(r.status, 400);
    // The message is escaped the way the page prints it before searching, as one label contains an
    // apostrophe. On failure the start of the page is printed to help find the cause.
    EXPECT_NE(r.body.find(contabilita_test::esc(k.message)), std::string::npos) << r.body.substr(0, 3000);
    EXPECT_EQ(contabilita_test::input_value(r.body, "citta"), "Milano");
    // The rejected text returns unchanged, not replaced by the stored rate or reformatted, so the
    // user can correct what was typed.
    EXPECT_EQ(contabilita_test::input_value(r.body, k.field), k.typed);
    EXPECT_EQ(r.body.find("Impostazioni salvate"), std::string::npos);
    auto s = read_settings(f);
    EXPECT_EQ(str(s.citta), "'Roma'");
    // Matters most in the case that sends 1.234,5 for this very column: the old rate must survive.
    EXPECT_EQ(dec_text(s.cassa_forense_percentuale_default), "4.00");
  }
}

TEST(ContabilitaSettings, CompleteFormTurnsTheHomeFlagOn) {
  apptest::AppFixture f;
  auto c = f.signed_in();
  c.post_form("/contabilita/impostazioni", complete_form());
  auto db = f.db();
  // Links the form to the completeness check: what complete_form() posts must satisfy each
  // requirement tested in ContabilitaOk. The home page below only has to answer 200.
  EXPECT_TRUE(novatrio::contabilita_ok(db));
  auto home = c.get("/ui");
  ASSERT_EQ(home.status, 200);
}

TEST(ContabilitaSettings, IntakeAddressFromConfiguration) {
  // The fixture takes extra configuration text. The address differs from the built-in default, so
  // the checks can tell which of the two was used.
  apptest::AppFixture f("contabilita:\n  pec_destinataria_sdi: sdi99@pec.esempio.test\n");
  auto c = f.signed_in();
  c.get("/contabilita/impostazioni");
  EXPECT_EQ(str(read_settings(f).pec_destinataria_sdi), "'sdi99@pec.esempio.test'");
  // The configured address serves twice: when the first GET creates the row, and again here when
  // the field is posted empty.
  c.post_form("/contabilita/impostazioni", with(complete_form(), {{"pec_destinataria_sdi", ""}}));
  EXPECT_EQ(str(read_settings(f).pec_destinataria_sdi), "'sdi99@pec.esempio.test'");
}

// An in-memory record that just meets contabilita_ok, without a database. The footers for invoices
// and credit notes, cognome and nome stay unset because they are not needed. Values such as 06 and
// IT60X are no full numbers, and pass because the check looks at presence and not at format.
ImpostazioniContabilita complete_settings() {
  ImpostazioniContabilita s;
  s.intestazione_documenti = "Studio";
  s.rimborso_forfetario_percentuale_default = Decimal(15);
  s.cassa_forense_percentuale_default = Decimal(4);
  s.iva_percentuale_default = Decimal(22);
  s.ritenuta_acconto_percentuale_default = Decimal(20);
  s.piede_pagina_parcella = "Piede";
  s.denominazione = "Studio Rossi";
  s.indirizzo = "Via Roma 1";
  s.cap = "00100";
  s.citta = "Roma";
  s.provincia = "RM";
  s.nazione = "IT";
  s.telefono = "06";
  s.email = "a@b.test";
  s.pec = "a@pec.test";
  s.codice_fiscale = "RSSMRA80A01H501U";
  s.partita_iva = "01234567890";
  s.iban = "IT60X";
  s.pec_destinataria_sdi = "sdi01@pec.fatturapa.it";
  return s;
}

TEST(ContabilitaOk, EveryRequirement) {
  using I = ImpostazioniContabilita;
  struct Case {
    const char* name;
    // Edits one record in place. Each case breaks or replaces one requirement, so a failure points
    // at the rule named in the case.
    std::function<void(I&)> change;
    bool expected;
  };
  // Text made only of blanks, a tab included, counts as missing, just like null. The row for the
  // e-invoicing codes guards against making the check stricter than intended.
  const Case cases[] = {
      {"complete", [](I&) {}, true},
      {"heading blank", [](I& s) { s.intestazione_documenti = "  "; }, false},
      {"heading null", [](I& s) { s.intestazione_documenti.reset(); }, false},
      {"refund default null", [](I& s) { s.rimborso_forfetario_percentuale_default.reset(); }, false},
      {"contribution default null", [](I& s) { s.cassa_forense_percentuale_default.reset(); }, false},
      {"VAT default null", [](I& s) { s.iva_percentuale_default.reset(); }, false},
      {"withholding default null", [](I& s) { s.ritenuta_acconto_percentuale_default.reset(); }, false},
      {"percentages 0 count as set",
       [](I& s) {
         // Zero is a chosen rate, not a gap. A check that tested the number for truth instead of
         // presence would fail here.
         s.rimborso_forfetario_percentuale_default = s.cassa_forense_percentuale_default = s.iva_percentuale_default =
             s.ritenuta_acconto_percentuale_default = Decimal(0);
       },
       true},
      {"fee-note footer blank", [](I& s) { s.piede_pagina_parcella = ""; }, false},
      {"other footers are not required", [](I& s) { s.piede_pagina_fattura = s.piede_pagina_nota_credito = ""; }, true},
      {"surname only",
       [](I& s) {
         // A blank denominazione counts as none, so a personal name must stand in for it, and that
         // takes both cognome and nome.
         s.denominazione = " ";
         s.cognome = "Rossi";
       },
       false},
      {"surname and name",
       [](I& s) {
         // With no denominazione, Rossi and Mario together are enough; the cases before and after
         // show that either one alone is not.
         s.denominazione.reset();
         s.cognome = "Rossi";
         s.nome = "Mario";
       },
       true},
      {"name only",
       [](I& s) {
         s.denominazione.reset();
         s.nome = "Mario";
       },
       false},
      {"address missing", [](I& s) { s.indirizzo.reset(); }, false},
      {"postal code blank", [](I& s) { s.cap = " "; }, false},
      {"town missing", [](I& s) { s.citta.reset(); }, false},
      {"province missing", [](I& s) { s.provincia.reset(); }, false},
      {"country missing", [](I& s) { s.nazione.reset(); }, false},
      {"telephone missing", [](I& s) { s.telefono.reset(); }, false},
      {"e-mail missing", [](I& s) { s.email.reset(); }, false},
      {"PEC missing", [](I& s) { s.pec.reset(); }, false},
      {"tax code missing", [](I& s) { s.codice_fiscale.reset(); }, false},
      {"VAT number missing", [](I& s) { s.partita_iva.reset(); }, false},
      {"IBAN missing", [](I& s) { s.iban.reset(); }, false},
      {"intake address blank", [](I& s) { s.pec_destinataria_sdi = "\t"; }, false},
      {"e-invoicing codes are not required", [](I& s) { s.fe_codice_sdi.reset(); s.codice_ateco.reset(); }, true},
  };
  for (const auto& c : cases) {
    // A new complete record for each case, so the damage done by one does not carry over into the
    // next.
    I s = complete_settings();
    c.change(s);
    EXPECT_EQ(novatrio::contabilita_ok(s), c.expected) << c.name;
  }
}

// The anno column wins over the date: number 6 with anno 2025 and a date in 2024 gives 6/2025.
// Without anno the year comes from the date, as in 5/2024. With neither, the number stands alone,
// and without a number the result is empty whatever the year.
TEST(ContabilitaRecords, NumeroPerAnno) {
  struct Case {
    std::optional<std::int64_t> numero, anno;
    const char* data;
    const char* expected;
  };
  const Case cases[] = {
      {3, 2025, nullptr, "3/2025"},
      {5, std::nullopt, "2024-10-10", "5/2024"},
      {6, 2025, "2024-12-31", "6/2025"},
      {7, std::nullopt, nullptr, "7"},
      {std::nullopt, 2025, "2025-01-01", ""},
  };
  for (const auto& c : cases) {
    DocumentoOnorario d;
    d.numero = c.numero;
    d.anno = c.anno;
    // A null pointer means the case has no date, and data_documento stays unset.
    if (c.data) d.data_documento = platform::util::parse_iso_date(c.data);
    EXPECT_EQ(novatrio::numero_per_anno(d), c.expected);
  }
}

// Amounts come back exactly; the delete rules own the lines and loosen the rest.
TEST(ContabilitaRecords, StorageAndDeleteRules) {
  apptest::AppFixture f;
  auto db = f.db();
  DocumentoOnorario parcella;
  parcella.tipo = novatrio::documento_tipo::parcella;
  parcella.stato = novatrio::documento_stato::bozza;
  parcella.compenso_netto = Decimal::parse("12.5");
  parcella.totale = Decimal::parse("1229.12");
  // Inserting also fills in the object passed to it: parcella.id is used below as the key for the
  // linked rows, so the fee note has to be inserted before them.
  novatrio::documenti_onorari_table().insert(db, parcella);
  EXPECT_FALSE(parcella.split_payment);
  EXPECT_EQ(parcella.version, 1);

  DocumentoOnorario fattura;
  fattura.tipo = novatrio::documento_tipo::fattura;
  fattura.stato = novatrio::documento_stato::bozza;
  // Makes the invoice point back to the fee note it came from, one of the two loose references
  // checked after the delete.
  fattura.documento_origine_id = parcella.id;
  novatrio::documenti_onorari_table().insert(db, fattura);

  novatrio::DocumentoOnorarioVoce voce;
  voce.documento_id = parcella.id;
  voce.prezzo_unitario = Decimal::parse("0.10");
  novatrio::documenti_onorari_voci_table().insert(db, voce);

  novatrio::MovimentoContabile mov;
  mov.tipo = novatrio::movimento_tipo::entrata;
  // The amount of a movement is a plain Decimal, not an optional as on documents, so the parsed
  // value is unwrapped here.
  mov.importo = *Decimal::parse("1229.12");
  mov.documento_id = parcella.id;
  novatrio::movimenti_contabili_table().insert(db, mov);
  // The test never sets this date; it is filled in with today's local date.
  EXPECT_EQ(mov.data_movimento, platform::util::local_today());
  db.commit();

  auto back = novatrio::documenti_onorari_table().get(db, parcella.id);
  // Written as 12.5 and read back as 12.50: the column brings the amount to two decimals without
  // changing its value.
  EXPECT_EQ(back->compenso_netto->to_string(), "12.50");
  EXPECT_EQ(back->totale->to_string(), "1229.12");
  EXPECT_EQ(novatrio::documenti_onorari_voci_table().get(db, voce.id)->prezzo_unitario->to_string(), "0.10");

  // Removes the fee note while a line, a movement and an invoice still refer to it. The line
  // belongs to the document and goes with it. The movement and the invoice are records of their
  // own, so they stay and only lose the reference.
  novatrio::documenti_onorari_table().remove(db, parcella.id);
  db.commit();
  EXPECT_FALSE(novatrio::documenti_onorari_voci_table().get(db, voce.id));
  EXPECT_EQ(novatrio::movimenti_contabili_table().get(db, mov.id)->documento_id, std::nullopt);
  EXPECT_EQ(novatrio::documenti_onorari_table().get(db, fattura.id)->documento_origine_id, std::nullopt);
}

// Person and practice pages list their own fee documents, latest date
// first, undated last, credit notes never; the practice adds the totals.
TEST(ContabilitaRecords, FeeDocumentsOfAPersonAndAPractice) {
  apptest::AppFixture f;
  // Declared outside the block because the ids are needed for the lists and page addresses after
  // the handle and the records are gone.
  std::int64_t persona = 0, altra = 0, pratica = 0;
  {
    auto db = f.db();
    novatrio::Persona p, q;
    p.cognome = "Rossi";
    q.cognome = "Bianchi";
    novatrio::persone_table().insert(db, p);
    novatrio::persone_table().insert(db, q);
    novatrio::Pratica pr;
    pr.numero = 7;
    novatrio::pratiche_table().insert(db, pr);
    persona = p.id, altra = q.id, pratica = pr.id;
    struct Row {
      const char* tipo;
      std::int64_t numero;
      const char* data;  // "" undated
      const char* totale;  // "" without total
      std::int64_t persona_id;
    };
    // The rows are not in the expected order, so a list that kept insertion order would fail. Fee
    // note 2 has neither date nor total, to test both gaps, and fee note 4 belongs to the other
    // person.
    for (const Row& r : std::vector<Row>{{"parcella", 1, "2025-01-10", "100.10", persona},
                                         {"parcella", 2, "", "", persona},
                                         {"parcella", 3, "2025-06-01", "0.20", persona},
                                         {"fattura", 1, "2025-02-01", "1229.12", persona},
                                         {"nota_credito", 1, "2025-03-01", "50.00", persona},
                                         {"parcella", 4, "2025-07-01", "9.00", altra}}) {
      DocumentoOnorario d;
      d.tipo = r.tipo;
      d.stato = novatrio::documento_stato::bozza;
      d.numero = r.numero;
      d.anno = 2025;
      if (*r.data) d.data_documento = platform::util::parse_iso_date(r.data);
      if (*r.totale) d.totale = Decimal::parse(r.totale);
      d.persona_id = r.persona_id;
      // Only the first person's documents are tied to the practice. Fee note 4 must therefore be
      // missing from the practice's list as well as from that person's.
      if (r.persona_id == persona) d.pratica_id = pratica;
      novatrio::documenti_onorari_table().insert(db, d);
    }
    // Commits before the block closes, so that the new handle and the page requests below find the
    // rows.
    db.commit();
  }
  auto db = f.db();
  using novatrio::documenti::Owner;
  // Joins the numbers in list order, each followed by a blank, so one comparison checks content
  // and order together.
  auto numbers = [](const novatrio::documenti::OwnedDocuments& o) {
    std::string out;
    for (const auto& d : o.documenti.as_list()) out += d.as_map().get("numero_per_anno").as_string() + " ";
    return out;
  };
  auto parcelle = novatrio::documenti::documenti_of(db, "parcella", Owner::persona, persona);
  // June comes before January, and the undated number 2 closes the list.
  EXPECT_EQ(numbers(parcelle), "3/2025 1/2025 2/2025 ");
  EXPECT_EQ(numbers(novatrio::documenti::documenti_of(db, "fattura", Owner::persona, persona)), "1/2025 ");
  auto della_pratica = novatrio::documenti::documenti_of(db, "parcella", Owner::pratica, pratica);
  EXPECT_EQ(numbers(della_pratica), "3/2025 1/2025 2/2025 ");
  // 100.10 plus 0.20 gives 100.30. The fee note without a total adds nothing, and the 9.00 of the
  // other person stays out.
  EXPECT_EQ(della_pratica.totale.to_fixed(2), "100.30");

  auto c = f.signed_in();
  auto page = c.get("/pratiche/" + std::to_string(pratica) + "/edit");
  ASSERT_EQ(page.status, 200);
  // Fee notes and invoices are totalled separately. The invoice total stays at 1.229,12, so the
  // credit note of 50.00 is not subtracted from it.
  EXPECT_NE(page.body.find("Totale 100,30 €"), std::string::npos);
  EXPECT_NE(page.body.find("Totale 1.229,12 €"), std::string::npos);
  auto person = c.get("/persone/" + std::to_string(persona) + "/edit");
  ASSERT_EQ(person.status, 200);
  EXPECT_NE(person.body.find("/contabilita/fatture/"), std::string::npos);
  // Number 4 exists only for the other person, so finding it here would mean the page does not
  // filter by owner.
  EXPECT_EQ(person.body.find("n. 4/2025"), std::string::npos);
}

}  // namespace
