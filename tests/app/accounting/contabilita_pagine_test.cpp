// The accounting screens as used every day: number fields in the Italian
// form, refused forms that keep what was typed with each message under its
// field, new documents started from a person or a practice, the e-mail
// button that says why it cannot send, the printed heading and the counts.
#include <gtest/gtest.h>

#include <regex>

#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/accounting/models_contabilita.h"
#include "app/mail/models_email.h"
#include "app/accounting/fee_calc.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "platform/pdf/pdf.h"
#include "platform/util/text.h"

namespace {

using novatrio::DocumentoOnorario;
using platform::money::Decimal;
using platform::util::Date;
using testkit::Fields;

using namespace contabilita_test;

Fields with(Fields form, const Fields& changes) {
  for (const auto& [k, v] : changes) {
    std::erase_if(form, [&](const auto& kv) { return kv.first == k; });
    form.emplace_back(k, v);
  }
  return form;
}

// The value of the option chosen in the select `name`; "" when none is.
std::string chosen(const std::string& body, const std::string& name) {
  const auto start = body.find("name=\"" + name + "\"");
  if (start == std::string::npos) return "<missing>";
  const std::string select = body.substr(start, body.find("</select>", start) - start);
  std::smatch m;
  if (!std::regex_search(select, m, std::regex("<option value=\"([^\"]*)\" selected>"))) return "";
  return m[1];
}

std::string textarea(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("name=\"" + name + "\"[^>]*>([^<]*)</textarea>"))) return "<missing>";
  return m[1];
}

TEST(ContabilitaCampi, ANumberFieldShowsTheItalianFormThatReadsBackTheSameValue) {
  using novatrio::documenti::input_text;
  const std::pair<const char*, const char*> cases[] = {
      {"1000.00", "1.000,00"},         {"1229.12", "1.229,12"},   {"999.99", "999,99"},
      {"15", "15,00"},                 {"0.5", "0,50"},           {"10.555", "10,555"},
      {"-40.68", "-40,68"},            {"-0.00", "0,00"},         {"1E+3", "1.000,00"},
      {"9999999999.99", "9.999.999.999,99"}, {"1234567", "1.234.567,00"},
  };
  for (const auto& [value, shown] : cases) {
    SCOPED_TRACE(value);
    const Decimal v = D(value);
    EXPECT_EQ(input_text(v), shown);
    // Posted back unchanged, the form reads the same value.
    EXPECT_EQ(novatrio::fee_calc::_to_decimal(input_text(v)), v);
  }
  EXPECT_EQ(input_text(std::nullopt), "");
}

class ContabilitaPagine : public ::testing::Test {
 protected:
  apptest::AppFixture f;
  testkit::Client c = f.signed_in();
  std::int64_t cliente = insert_persona(f, "Rossi", "Mario");
  std::int64_t pratica = nuova_pratica({cliente});

  std::int64_t nuova_pratica(const std::vector<std::int64_t>& clienti) {
    auto db = f.db();
    novatrio::Pratica p;
    p.numero = db.scalar<std::int64_t>("SELECT COALESCE(MAX(numero), 0) + 1 FROM pratiche");
    novatrio::pratiche_table().insert(db, p);
    for (std::int64_t persona : clienti) {
      novatrio::PraticaPersona link{0, p.id, persona};
      novatrio::pratica_clienti_table().insert(db, link);
    }
    db.commit();
    return p.id;
  }
  std::int64_t count() {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM documenti_onorari");
  }
  void update_settings(const std::function<void(novatrio::ImpostazioniContabilita&)>& change) {
    auto db = f.db();
    auto s = novatrio::get_or_create_impostazioni(*f.app, db);
    change(s);
    novatrio::contabilita_impostazioni_table().update(db, s);
    db.commit();
  }
};

// Every field of a fee note typed the ways people type them.
Fields parcella_typed(std::int64_t cliente, std::int64_t pratica) {
  return {{"numero", "12"},
          {"data_documento", "2025-03-04"},
          {"persona_id", std::to_string(cliente)},
          {"pratica_id", std::to_string(pratica)},
          {"descrizione", "Parere sul contratto"},
          {"compenso_netto", "1.000,00"},
          {"rimborso_forfetario_percentuale", "15"},
          {"rimborso_forfetario", "150"},
          {"compenso", "1150.00"},
          {"cassa_percentuale", "4,00"},
          {"cassa", "46"},
          {"imponibile", "1.196,00"},
          {"iva_percentuale", "22"},
          {"iva", "263,12"},
          {"spese", "10,555"},
          {"subtotale", "1.206,56"},
          {"ritenuta_percentuale", "20"},
          {"ritenuta", "230"},
          {"totale", "1.239,68"},
          {"attiva_rimborso", "1"},
          {"attiva_cassa", "1"},
          {"attiva_iva", "1"},
          {"attiva_ritenuta", "1"},
          {"data_incasso", "2025-03-10"},
          {"importo_incassato", "500"},
          {"metodo_pagamento", "bonifico"}};
}

TEST_F(ContabilitaPagine, ARefusedFeeNoteKeepsEveryTypedValueAndSaysWhatIsWrongBesideTheField) {
  {
    DocumentoOnorario taken;
    taken.numero = 7;
    taken.anno = 2025;
    insert_documento(f, taken, novatrio::documento_tipo::parcella);
  }
  struct Case {
    const char* what;
    Fields changes;
    const char* field;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {"a number with a letter", {{"numero", "12a"}}, "numero",
       "Il numero della parcella deve essere un intero valido.", 200},
      {"no number", {{"numero", ""}}, "numero", "Il numero della parcella è obbligatorio.", 200},
      {"a number taken", {{"numero", "7"}}, "numero",
       "Esiste già una parcella con numero 7 nell'anno 2025. Scegli un numero diverso.", 200},
      {"an amount that is no number", {{"spese", "dieci euro"}}, "spese",
       "Il campo «Spese anticipate» non è un importo valido.", 400},
      {"a rate that is no number", {{"iva_percentuale", "22%"}}, "iva_percentuale",
       "Il campo «Aliquota IVA» non è una percentuale valida.", 400},
  };
  for (const std::string& path : {std::string("/contabilita/parcelle/new"), std::string("edit")}) {
    std::string target = path;
    if (path == "edit") {
      DocumentoOnorario stored;
      stored.numero = 30;
      stored.anno = 2025;
      stored.descrizione = "Testo registrato";
      target = "/contabilita/parcelle/" +
               std::to_string(insert_documento(f, stored, novatrio::documento_tipo::parcella)) + "/edit";
    }
    const std::int64_t before = count();
    for (const auto& k : cases) {
      SCOPED_TRACE(target + ": " + k.what);
      const Fields posted = with(parcella_typed(cliente, pratica), k.changes);
      auto r = c.post_form(target, posted);
      EXPECT_EQ(r.status, k.status);
      EXPECT_TRUE(has(form_error(r.body), esc(k.message))) << form_error(r.body);
      EXPECT_EQ(field_error(r.body, k.field), esc(k.message));
      EXPECT_TRUE(marked_invalid(r.body, k.field));
      for (const auto& [name, value] : posted) {
        if (name == "persona_id" || name == "pratica_id") EXPECT_EQ(chosen(r.body, name), value) << name;
        else if (name == "descrizione") EXPECT_EQ(textarea(r.body, name), value);
        else if (name.rfind("attiva_", 0) == 0) EXPECT_TRUE(has(r.body, "name=\"" + name + "\" value=\"1\" checked"));
        else EXPECT_EQ(input_value(r.body, name), esc(value)) << name;
      }
      EXPECT_EQ(count(), before);
    }
  }
}

Fields fattura_typed(std::int64_t cliente, std::int64_t pratica) {
  return {{"numero", "5"},
          {"anno", "2025"},
          {"data_documento", "2025-03-04"},
          {"persona_id", std::to_string(cliente)},
          {"pratica_id", std::to_string(pratica)},
          {"descrizione", "Assistenza in giudizio"},
          {"compenso_netto", "1.000,00"},
          {"spese", "10,50"},
          {"rimborso_forfetario_percentuale", "15"},
          {"cassa_percentuale", "4,00"},
          {"iva_percentuale", "22"},
          {"ritenuta_percentuale", "20"},
          {"use_rimborso", "1"},
          {"use_cassa", "1"},
          {"use_iva", "1"},
          {"use_ritenuta", "1"},
          {"totale", "1.239,68"},
          {"data_incasso", "2025-03-10"},
          {"importo_incassato", "500"},
          {"metodo_pagamento", "bonifico"}};
}

TEST_F(ContabilitaPagine, ARefusedInvoiceKeepsEveryTypedValueAndSaysWhatIsWrongBesideTheField) {
  {
    DocumentoOnorario taken;
    taken.numero = 9;
    taken.anno = 2025;
    insert_documento(f, taken, novatrio::documento_tipo::fattura);
  }
  struct Case {
    const char* what;
    Fields changes;
    const char* field;
    const char* message;
  };
  const Case cases[] = {
      {"no client", {{"persona_id", ""}}, "persona_id", "Seleziona un cliente"},
      {"a client that does not exist", {{"persona_id", "424242"}}, "persona_id", "Cliente non valido"},
      {"a number taken", {{"numero", "9"}}, "numero", "Esiste già una fattura con numero 9/2025"},
      {"a year of zero", {{"anno", "0"}}, "anno", "L'anno della fattura deve essere un intero positivo."},
      {"a net fee of zero", {{"compenso_netto", "0"}}, "compenso_netto", "Compenso netto deve essere un valore positivo"},
      {"an amount collected that is no number", {{"importo_incassato", "tanto"}}, "importo_incassato",
       "Il campo «Importo incassato» non è un importo valido."},
      {"a backward calculation without a total", {{"totale", ""}, {"azione", "calcola_da_totale"}}, "totale",
       "Totale documento deve essere un valore positivo per il calcolo"},
  };
  DocumentoOnorario stored;
  stored.numero = 30;
  stored.anno = 2025;
  stored.descrizione = "Testo registrato";
  stored.compenso_netto = D("10.00");
  stored.id = insert_documento(f, stored, novatrio::documento_tipo::fattura);
  const std::string edit = "/contabilita/fatture/" + std::to_string(stored.id) + "/edit";
  for (const std::string& target : {std::string("/contabilita/fatture/new"), edit}) {
    const std::int64_t before = count();
    for (const auto& k : cases) {
      SCOPED_TRACE(target + ": " + k.what);
      const Fields posted = with(fattura_typed(cliente, pratica), k.changes);
      auto r = c.post_form(target, posted);
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(has(r.body, "<li>" + esc(k.message) + "</li>"));
      EXPECT_EQ(field_error(r.body, k.field), esc(k.message));
      EXPECT_TRUE(marked_invalid(r.body, k.field));
      for (const auto& [name, value] : posted) {
        if (name == "azione") continue;
        if (name == "persona_id") {
          // An id that names nobody matches no option.
          EXPECT_EQ(chosen(r.body, name), value == "424242" ? "" : value);
        } else if (name == "pratica_id") {
          EXPECT_EQ(chosen(r.body, name), value);
        } else if (name == "descrizione") {
          EXPECT_EQ(textarea(r.body, name), value);
        } else if (name.rfind("use_", 0) == 0) {
          EXPECT_TRUE(has(r.body, "name=\"" + name + "\" value=\"1\" checked"));
        } else {
          EXPECT_EQ(input_value(r.body, name), esc(value)) << name;
        }
      }
      EXPECT_EQ(count(), before);
    }
  }
  auto db = f.db();
  EXPECT_EQ(novatrio::documenti_onorari_table().get(db, stored.id)->descrizione, "Testo registrato");
}

// Every field a person fills is named for assistive technology: by a label
// that points at it or by its own aria-label.
TEST_F(ContabilitaPagine, EveryFieldOfTheFormsHasALabel) {
  DocumentoOnorario d;
  d.numero = 1;
  d.anno = 2025;
  const std::string parcella = std::to_string(insert_documento(f, d, novatrio::documento_tipo::parcella));
  const std::string fattura = std::to_string(insert_documento(f, d, novatrio::documento_tipo::fattura));
  for (const std::string& path :
       {std::string("/contabilita/parcelle/new"), "/contabilita/parcelle/" + parcella + "/edit",
        std::string("/contabilita/fatture/new"), "/contabilita/fatture/" + fattura + "/edit",
        std::string("/contabilita/impostazioni")}) {
    SCOPED_TRACE(path);
    const std::string body = c.get(path).body;
    const std::regex field("<(input|select|textarea)\\b[^>]*>");
    int checked = 0;
    for (std::sregex_iterator it(body.begin(), body.end(), field), end; it != end; ++it) {
      const std::string tag = (*it)[0];
      if (has(tag, "type=\"hidden\"") || has(tag, "type=\"search\"")) continue;
      std::smatch id;
      ASSERT_TRUE(std::regex_search(tag, id, std::regex("id=\"([^\"]+)\""))) << tag;
      EXPECT_TRUE(has(tag, "aria-label=\"") || has(body, "for=\"" + std::string(id[1]) + "\"")) << tag;
      ++checked;
    }
    EXPECT_GT(checked, 10);
  }
}

TEST_F(ContabilitaPagine, NewDocumentsStartWithThePersonOrThePracticeTheyAreOpenedFrom) {
  const std::int64_t altro = insert_persona(f, "Verdi", "Anna");
  const std::int64_t due_clienti = nuova_pratica({cliente, altro});
  const std::int64_t senza_clienti = nuova_pratica({});
  const std::string c1 = std::to_string(cliente), p1 = std::to_string(pratica);
  struct Case {
    std::string query, persona, pratica;
  };
  const Case cases[] = {
      {"", "", ""},
      {"?persona_id=" + c1, c1, ""},
      // A practice brings its client when it has just one.
      {"?pratica_id=" + p1, c1, p1},
      {"?pratica_id=" + std::to_string(due_clienti), "", std::to_string(due_clienti)},
      {"?pratica_id=" + std::to_string(senza_clienti), "", std::to_string(senza_clienti)},
      {"?pratica_id=" + std::to_string(due_clienti) + "&persona_id=" + std::to_string(altro), std::to_string(altro),
       std::to_string(due_clienti)},
      {"?persona_id=424242&pratica_id=424242", "", ""},
      {"?persona_id=abc&pratica_id=", "", ""},
  };
  for (const char* base : {"/contabilita/parcelle/new", "/contabilita/fatture/new"})
    for (const auto& k : cases) {
      SCOPED_TRACE(base + k.query);
      auto r = c.get(base + k.query);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(chosen(r.body, "persona_id"), k.persona);
      EXPECT_EQ(chosen(r.body, "pratica_id"), k.pratica);
    }

  // The person's and the practice's pages open them so.
  auto persona_page = c.get("/persone/" + c1 + "/edit");
  auto pratica_page = c.get("/pratiche/" + p1 + "/edit");
  for (const char* kind : {"parcelle", "fatture"}) {
    EXPECT_TRUE(has(persona_page.body, "href=\"/contabilita/" + std::string(kind) + "/new?persona_id=" + c1 + "\""));
    EXPECT_TRUE(has(pratica_page.body, "href=\"/contabilita/" + std::string(kind) + "/new?pratica_id=" + p1 + "\""));
  }
}

TEST_F(ContabilitaPagine, InviaPerEmailIsDisabledWithItsReasonWhileItCannotSend) {
  const std::int64_t con_email = insert_persona(f, "Bianchi", "Lucia", true, "lucia@cliente.test");
  struct Kind {
    const char* tipo;
    const char* base;
  };
  for (const Kind k : {Kind{novatrio::documento_tipo::parcella, "/contabilita/parcelle/"},
                       Kind{novatrio::documento_tipo::fattura, "/contabilita/fatture/"}}) {
    SCOPED_TRACE(k.tipo);
    auto detail = [&](std::int64_t persona) {
      DocumentoOnorario d;
      d.numero = 1;
      d.anno = 2025;
      d.persona_id = persona;
      return c.get(k.base + std::to_string(insert_documento(f, d, k.tipo))).body;
    };
    auto disabled = [](const std::string& body) {
      return std::regex_search(body, std::regex("id=\"invia-email\"[^>]* disabled aria-describedby=\"invia-email-motivo\""));
    };
    auto reason = [](const std::string& body) {
      auto at = body.find("id=\"invia-email-motivo\"");
      return at == std::string::npos ? std::string("<none>") : body.substr(at, body.find("</p>", at) - at);
    };
    {
      auto db = f.db();
      db.exec("DELETE FROM email_settings");
      db.commit();
    }
    // No mail settings: the page says so and leads to them.
    std::string body = detail(con_email);
    EXPECT_TRUE(disabled(body));
    EXPECT_TRUE(has(reason(body), "Impostazioni email mancanti o incomplete")) << reason(body);
    EXPECT_TRUE(has(reason(body), "href=\"/email/config\""));

    {
      novatrio::EmailSettings s;
      s.smtp_host = "smtp.studio.test";
      s.from_address = "studio@studio.test";
      auto db = f.db();
      novatrio::email_settings_table().insert(db, s);
      db.commit();
    }
    body = detail(con_email);
    EXPECT_FALSE(disabled(body));
    EXPECT_EQ(reason(body), "<none>");
    EXPECT_TRUE(has(body, "title=\"Invia il PDF a lucia@cliente.test\""));

    // A client without an address: that is the reason, with the way to the client.
    body = detail(cliente);
    EXPECT_TRUE(disabled(body));
    EXPECT_TRUE(has(reason(body), "il cliente non ha un indirizzo email"));
    EXPECT_TRUE(has(reason(body), "href=\"/persone/" + std::to_string(cliente) + "/edit\""));
  }
}

TEST_F(ContabilitaPagine, TheAreaAndItsHomeCardLeadToTheDashboard) {
  for (const char* path : {"/contabilita", "/contabilita/"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.header("location"), "/contabilita/dashboard");
  }
  EXPECT_EQ(f.client().get("/contabilita").status, 303);  // signed out: the sign-in page
  EXPECT_EQ(f.client().get("/contabilita").header("location"), "/login");
  auto home = c.get("/ui");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(home.body, m, std::regex("quick-link\" href=\"([^\"]*)\">\\s*<div class=\"card-body\">\\s*"
                                                         "<h3 class=\"h6 card-title mb-1\">Contabilità</h3>")));
  EXPECT_EQ(m[1], "/contabilita/dashboard");
}

// The printed heading as the PDF template writes it, with the settings and
// the client given.
std::string printed(apptest::AppFixture& f, const novatrio::ImpostazioniContabilita& s, const DocumentoOnorario& d,
                    const novatrio::Persona& cliente) {
  return f.app->renderer->env().render(
      "contabilita_parcella_pdf.html",
      platform::jinja::Value(platform::jinja::Map{
          {"documento", novatrio::documenti::documento_value(d, cliente)},
          {"impostazioni", novatrio::record_value(novatrio::contabilita_impostazioni_table(), s)}}));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(ContabilitaPagine, ThePrintedHeadingHoldsEachOfficeDatumOnceAndProvincesInCapitals) {
  novatrio::ImpostazioniContabilita s;
  s.denominazione = "Studio Legale Rossi";
  s.indirizzo = "Via Roma 1";
  s.cap = "20121";
  s.citta = "Milano";
  s.provincia = "mi";
  s.partita_iva = "01234567890";
  s.telefono = "02 1234567";
  novatrio::Persona p;
  p.cognome = "Bianchi";
  p.nome = "Lucia";
  p.citta = "Torino";
  p.cap = "10100";
  p.provincia = " to";
  DocumentoOnorario d;
  d.numero = 1;
  d.anno = 2025;
  struct Case {
    const char* heading;
    const char* address_line;  // what of the address is printed under the heading
    bool vat_line;
  };
  const Case cases[] = {
      {"", "<div class=\"studio\">\nVia Roma 1 – 20121 Milano (MI)<br>", true},
      {"Studio Legale Rossi", "<div class=\"studio\">\nVia Roma 1 – 20121 Milano (MI)<br>", true},
      {"Studio Legale Rossi\nVia Roma 1, 20121 Milano", "<div class=\"studio\">\nP. IVA", true},
      {"Studio Legale Rossi\nVIA ROMA 1 – MILANO\nP. IVA 01234567890", "<div class=\"studio\">\nTel. 02 1234567", false},
      // The street alone: the town follows.
      {"Studio Legale Rossi\nVia Roma 1", "<div class=\"studio\">\n20121 Milano (MI)<br>", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.heading);
    s.intestazione_documenti = k.heading;
    const std::string html = printed(f, s, d, p);
    EXPECT_TRUE(has(html, k.address_line)) << html;
    EXPECT_EQ(occurrences(platform::util::ascii_lower(html), "via roma 1"), 1u);
    EXPECT_EQ(occurrences(html, "01234567890"), 1u);
    EXPECT_EQ(has(html, "P. IVA 01234567890"), k.vat_line || has(k.heading, "P. IVA"));
    EXPECT_TRUE(has(html, "02 1234567"));
    EXPECT_TRUE(has(html, "10100 Torino (TO)"));
  }
}

TEST_F(ContabilitaPagine, AWithholdingIsShownTakenOffWithOneSign) {
  struct Case {
    const char* ritenuta;
    const char* shown;
  };
  const Case cases[] = {{"230.00", "− 230,00 €"}, {"-8.14", "8,14 €"}, {"0.00", "− 0,00 €"}};
  novatrio::Persona p;
  p.cognome = "Bianchi";
  novatrio::ImpostazioniContabilita s;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ritenuta);
    DocumentoOnorario d;
    d.numero = 1;
    d.anno = 2025;
    d.compenso_netto = D("-40.68");
    d.ritenuta_percentuale = D("20.00");
    d.ritenuta = D(k.ritenuta);
    d.totale = D("100.01");
    const std::string row = "Ritenuta d&#39;acconto</th>\n        <td class=\"text-end text-nowrap\">20,00 %</td>\n"
                            "        <td class=\"text-end text-nowrap\">" + std::string(k.shown) + "</td>";
    const std::string page = c.get("/contabilita/parcelle/" +
                                   std::to_string(insert_documento(f, d, novatrio::documento_tipo::parcella))).body;
    EXPECT_TRUE(has(page, row)) << page.substr(page.find("Ritenuta d&#39;acconto</th>"), 300);
    const std::string html = printed(f, s, d, p);
    EXPECT_TRUE(has(html, "<td class=\"num\">" + std::string(k.shown) + "</td>"));
    EXPECT_FALSE(has(html, "− -"));
  }
}

TEST_F(ContabilitaPagine, ThePrintedDocumentReadsAsTheOfficeTypedIt) {
  if (!f.app->pdf) GTEST_SKIP() << "weasyprint not installed";
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) GTEST_SKIP() << "pdftotext not installed";
  update_settings([](novatrio::ImpostazioniContabilita& s) {
    s.intestazione_documenti = "Studio Legale Rossi\nVia Roma 1, 20121 Milano";
    s.indirizzo = "Via Roma 1";
    s.cap = "20121";
    s.citta = "Milano";
    s.provincia = "mi";
  });
  DocumentoOnorario d;
  d.numero = 4;
  d.anno = 2025;
  d.persona_id = cliente;
  d.compenso_netto = D("-40.68");
  d.ritenuta_percentuale = D("20.00");
  d.ritenuta = D("-8.14");
  d.totale = D("100.01");
  auto r = c.get("/contabilita/parcelle/" + std::to_string(insert_documento(f, d, novatrio::documento_tipo::parcella)) +
                 "/pdf");
  ASSERT_EQ(r.status, 200);
  const std::string text = pdf_text(r.body, f.tmp.path());
  EXPECT_EQ(occurrences(text, "Via Roma 1"), 1u) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("Ritenuta d'acconto +20,00 % +8,14 €"))) << text;
  EXPECT_FALSE(has(text, "− -")) << text;
}

TEST_F(ContabilitaPagine, CountsAgreeWithTheirNumber) {
  struct Kind {
    const char* tipo;
    const char* list;
    const char* id;
    const char* one;
    const char* two;
  };
  for (const Kind k : {Kind{novatrio::documento_tipo::parcella, "/contabilita/parcelle", "parcelle-conteggio",
                            "1 parcella", "2 parcelle"},
                       Kind{novatrio::documento_tipo::fattura, "/contabilita/fatture", "fatture-conteggio", "1 fattura",
                            "2 fatture"}}) {
    auto counted = [&] {
      const std::string body = c.get(k.list).body;
      std::smatch m;
      std::regex_search(body, m, std::regex("id=\"" + std::string(k.id) + "\">([^<]*)<"));
      return std::string(m[1]);
    };
    EXPECT_EQ(counted(), std::string("0 ") + (std::string(k.two).substr(2)));
    DocumentoOnorario d;
    d.anno = platform::util::local_today().year();
    d.totale = D("100.00");
    insert_documento(f, d, k.tipo);
    EXPECT_EQ(counted(), k.one);
    insert_documento(f, d, k.tipo);
    EXPECT_EQ(counted(), k.two);
  }
  // Two fee notes and two invoices issued this year, none paid.
  const std::string dashboard = c.get("/contabilita/dashboard").body;
  EXPECT_EQ(occurrences(dashboard, "<strong data-key=\"emesse\">2</strong> emesse"), 2u);
  EXPECT_EQ(occurrences(dashboard, "<strong data-key=\"pagate\">0</strong> pagate"), 2u);
  EXPECT_EQ(occurrences(dashboard, "<strong data-key=\"non_pagate\">2</strong> non pagate"), 2u);
  EXPECT_TRUE(has(dashboard, "su 1 pratica"));
  nuova_pratica({});
  EXPECT_TRUE(has(c.get("/contabilita/dashboard").body, "su 2 pratiche"));
}

}  // namespace
