// Credit notes made through the pages: from an invoice, whole or in parts,
// never more than the invoice still has to be credited; their own numbering
// per year; the PDF; the TD04 file naming the invoice; the dashboard and
// the client's page counting them against the invoices.
#include <gtest/gtest.h>

#include "app/accounting/contabilita.h"
#include "app/accounting/dashboard_routes.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "fatturapa_support.h"

namespace {

using namespace fatturapa_test;
using contabilita_test::dec;
using contabilita_test::field_error;
using contabilita_test::has;
using contabilita_test::input_value;
using novatrio::documento_tipo::nota_credito;
using testkit::Fields;

class NoteCredito : public OfficeTest {
 protected:
  std::int64_t cliente = 0;
  const int year = platform::util::local_today().year();

  void SetUp() override {
    settings.piede_pagina_fattura = "Piede delle fatture";
    settings.piede_pagina_nota_credito = "Piede delle note di credito";
    OfficeTest::SetUp();
    Persona p = client();
    p.is_cliente = true;
    p.email = "mario.rossi@test.it";
    cliente = store_persona(f, p);
  }

  // An invoice 12/2025 of 1000.00 net and `spese` of expenses, every switch on.
  std::int64_t fattura(const char* spese = "100.00", int numero = 12) {
    Fields form{{"numero", std::to_string(numero)}, {"anno", "2025"}, {"data_documento", "2025-03-01"},
                {"persona_id", std::to_string(cliente)}, {"compenso_netto", "1000.00"}, {"spese", spese},
                {"use_rimborso", "on"}, {"use_cassa", "on"}, {"use_iva", "on"}, {"use_ritenuta", "on"}};
    return saved_id(c.post_form("/contabilita/fatture/new", form), "/contabilita/fatture");
  }

  std::string form_path(std::int64_t fattura_id) const {
    return "/contabilita/fatture/" + std::to_string(fattura_id) + "/nota_credito";
  }
  // The form as the page prefills it, with `changes`.
  Fields prefilled(std::int64_t fattura_id, const Fields& changes = {}) {
    return credit_note_form(c, fattura_id, changes);
  }
  testkit::Reply post_nota(std::int64_t fattura_id, const Fields& changes = {}) {
    return c.post_form(form_path(fattura_id), prefilled(fattura_id, changes));
  }
  std::int64_t nota(std::int64_t fattura_id, const Fields& changes = {}) {
    return saved_id(post_nota(fattura_id, changes), "/contabilita/note_credito");
  }

  testkit::Reply xml(std::int64_t nota_id) {
    return c.get("/contabilita/note_credito/" + std::to_string(nota_id) + "/xml");
  }
};

TEST_F(NoteCredito, WholeAndPartialNotesTakeTheInvoicesFiguresAndStopAtWhatRemains) {
  const std::int64_t id = fattura();
  const DocumentoOnorario f1 = stored(id);
  ASSERT_EQ(dec(f1.totale), "1329.12");
  auto page = c.get("/contabilita/fatture/" + std::to_string(id));
  EXPECT_TRUE(has(page.body, "href=\"" + form_path(id) + "\" id=\"emetti-nota-credito\">Emetti nota di credito</a>"));

  // The form offers what the invoice has: net fee and expenses, next number of the year.
  auto form = c.get(form_path(id));
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(input_value(form.body, "compenso_netto"), "1.000,00");
  EXPECT_EQ(input_value(form.body, "spese"), "100,00");
  EXPECT_EQ(input_value(form.body, "numero"), "1");
  EXPECT_EQ(input_value(form.body, "anno"), std::to_string(year));

  // In parts, each refusal on its field and storing nothing; then the rest.
  struct Step {
    const char* netto;
    const char* spese;
    const char* field;    // refused on; null: stored
    const char* message;  // the field's message, or the stored total
  };
  const Step steps[] = {
      {"400,00", "0", nullptr, "491.65"},
      {"600,01", "0", "compenso_netto", "Supera quanto resta da stornare della fattura: 600,00 €."},
      {"0", "100,01", "spese", "Supera quanto resta da stornare della fattura: 100,00 €."},
      {"-5", "0", "compenso_netto", "Il campo «Compenso netto» non può essere negativo."},
      {"0", "0", "compenso_netto", "Indica un importo da stornare."},
      {"1e999", "0", "compenso_netto", nullptr},
      {"600,00", "100,00", nullptr, "837.47"},
  };
  std::vector<std::int64_t> note;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.netto) + " + " + s.spese);
    auto r = post_nota(id, {{"compenso_netto", s.netto}, {"spese", s.spese}});
    if (s.field) {
      EXPECT_EQ(r.status, 400) << r.body.substr(0, 2000);
      if (s.message) {
        EXPECT_EQ(field_error(r.body, s.field), contabilita_test::esc(s.message));
      } else {
        EXPECT_NE(field_error(r.body, s.field), "<none>");
      }
      EXPECT_EQ(input_value(r.body, "compenso_netto"), s.netto);  // shown as typed
      continue;
    }
    const std::int64_t n = saved_id(r, "/contabilita/note_credito");
    ASSERT_NE(n, 0);
    note.push_back(n);
    const DocumentoOnorario d = stored(n);
    EXPECT_EQ(d.tipo, nota_credito);
    EXPECT_EQ(d.documento_origine_id, std::optional<std::int64_t>(id));
    EXPECT_EQ(d.persona_id, std::optional<std::int64_t>(cliente));
    EXPECT_EQ(dec(d.totale), s.message);
    EXPECT_EQ(d.regime_fiscale, f1.regime_fiscale);
  }
  ASSERT_EQ(note.size(), 2u);
  EXPECT_EQ(dec(stored(note[0]).totale), "491.65");
  // Credited whole: no button, and the form itself refuses.
  page = c.get("/contabilita/fatture/" + std::to_string(id));
  EXPECT_FALSE(has(page.body, "id=\"emetti-nota-credito\""));
  EXPECT_TRUE(has(page.body, "Fattura interamente stornata"));
  EXPECT_EQ(c.get(form_path(id)).status, 400);
  EXPECT_EQ(c.post_form(form_path(id), {{"numero", "9"}, {"anno", "2025"}, {"data_documento", "2025-05-01"},
                                        {"compenso_netto", "1"}})
                .status,
            400);

  // One note for the whole invoice carries its figures exactly.
  const std::int64_t other = fattura("0", 13);
  const DocumentoOnorario f2 = stored(other);
  const DocumentoOnorario whole = stored(nota(other));
  for (const auto& a : novatrio::documenti::kImporti) EXPECT_EQ(dec(whole.*a.member), dec(f2.*a.member)) << a.name;
  for (const auto& r : novatrio::documenti::kAliquote) EXPECT_EQ(dec(whole.*r.member), dec(f2.*r.member)) << r.name;
  EXPECT_EQ(dec(whole.importo_incassato), "null");

  // The list names each note's invoice; a note is not edited.
  auto list = c.get("/contabilita/note_credito");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(has(list.body, "data-nota-credito-id=\"" + std::to_string(note[0]) + "\""));
  EXPECT_TRUE(has(list.body, "<a href=\"/contabilita/fatture/" + std::to_string(id) +
                                 "\" class=\"fattura-origine\">Fattura 12/2025</a>"));
  EXPECT_TRUE(has(list.body, "3 note di credito"));
  auto detail = c.get("/contabilita/note_credito/" + std::to_string(note[0]) + "?created=1");
  ASSERT_EQ(detail.status, 200);
  EXPECT_TRUE(has(detail.body, "Nota di credito emessa."));
  EXPECT_TRUE(has(detail.body, "id=\"fattura-origine\">Fattura 12/2025</a> del 01/03/2025"));
  EXPECT_FALSE(has(detail.body, "id=\"modifica\""));
  EXPECT_TRUE(has(c.get("/contabilita/dashboard").body, "href=\"/contabilita/note_credito\""));
}

TEST_F(NoteCredito, NumbersRunPerYearApartFromTheInvoices) {
  const std::int64_t id = fattura();
  struct Case {
    const char* numero;
    const char* anno;
    int status;
    const char* message;  // on the number field
  };
  const std::string y = std::to_string(year);
  const Case cases[] = {
      {"1", y.c_str(), 303, nullptr},
      {"1", y.c_str(), 400, nullptr},  // taken this year
      {"1", "2024", 303, nullptr},      // another year's sequence
      {"0", y.c_str(), 400, "Il numero della nota di credito deve essere un intero positivo."},
      {"12", "2025", 303, nullptr},  // the invoice's number is not the notes'
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.numero) + "/" + k.anno);
    auto r = post_nota(id, {{"numero", k.numero}, {"anno", k.anno}, {"compenso_netto", "10"}, {"spese", "0"}});
    EXPECT_EQ(r.status, k.status) << r.body.substr(0, 2000);
    if (k.status == 400) {
      EXPECT_EQ(field_error(r.body, "numero"),
                contabilita_test::esc(k.message ? k.message : "Esiste già una nota di credito con numero " +
                                                                  std::string(k.numero) + "/" + k.anno));
    }
  }
  // The form proposes the next of this year; the invoices' sequence is untouched.
  EXPECT_EQ(input_value(c.get(form_path(id)).body, "numero"), "2");
  EXPECT_EQ(input_value(c.get("/contabilita/fatture/new").body, "numero"), "1");
  auto db = f.db();
  EXPECT_EQ(novatrio::documenti::next_numero(db, novatrio::documento_tipo::fattura, 2025), 13);
}

TEST_F(NoteCredito, TheFileIsATd04NamingTheInvoiceForEveryRegimeAndStampDuty) {
  struct Case {
    const char* regime;
    const char* bollo;
    const char* spese;
    std::vector<const char*> parti;  // the net fee of each note, the last one the rest
  };
  const Case cases[] = {
      {"ordinario", "no", "100.00", {"400,00", "600,00"}},
      {"ordinario", "no", "0", {"1.000,00"}},
      {"forfettario", "cliente", "0", {"50,00", "950,00"}},
      {"forfettario", "studio", "20.00", {"1.000,00"}},
  };
  int numero = 20;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.regime) + " bollo " + k.bollo);
    settings.regime_fiscale = k.regime;
    settings.bollo_modalita = k.bollo;
    save_settings();
    const std::int64_t id = fattura(k.spese, ++numero);
    ASSERT_NE(id, 0);
    const DocumentoOnorario invoice = stored(id);
    for (std::size_t i = 0; i < k.parti.size(); ++i) {
      const bool last = i + 1 == k.parti.size();
      const std::int64_t n = nota(id, last ? Fields{{"compenso_netto", k.parti[i]}}
                                           : Fields{{"compenso_netto", k.parti[i]}, {"spese", "0"}});
      ASSERT_NE(n, 0);
      // A later switch of the settings changes no note's file.
      settings.regime_fiscale = std::string(k.regime) == "ordinario" ? "forfettario" : "ordinario";
      save_settings();
      auto r = xml(n);
      ASSERT_EQ(r.status, 200) << r.body;
      expect_valid_file(r.body, stored(n), &invoice);
      EXPECT_EQ(texts(r.body, "//DatiGeneraliDocumento/Numero"),
                Texts{std::to_string(*stored(n).numero) + "/" + std::to_string(year)});
      settings.regime_fiscale = k.regime;
      save_settings();
    }
  }

  // A note whose invoice is gone has no file, and says why on its page.
  const std::int64_t id = fattura("0", 40);
  const std::int64_t n = nota(id);
  ASSERT_EQ(c.post_form("/contabilita/fatture/" + std::to_string(id) + "/delete", {}).status, 303);
  auto r = xml(n);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(has(r.json()["detail"].get<std::string>(), "La nota di credito non è collegata a una fattura"));
  auto page = c.get("/contabilita/note_credito/" + std::to_string(n));
  EXPECT_TRUE(has(page.body, "id=\"fattura-elettronica-motivo\""));
  EXPECT_TRUE(has(page.body, "<span class=\"btn btn-outline-primary disabled\" id=\"scarica-xml\""));
}

TEST_F(NoteCredito, PdfNamesTheInvoiceAndCarriesTheCreditNoteFooter) {
  const std::int64_t id = fattura();
  const std::int64_t n = nota(id, {{"compenso_netto", "400,00"}, {"spese", "0"}});
  if (!f.app->pdf) GTEST_SKIP() << "weasyprint not installed";
  auto r = c.get("/contabilita/note_credito/" + std::to_string(n) + "/pdf");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-disposition"),
            "attachment; filename=\"nota_credito_1_" + std::to_string(year) + ".pdf\"");
  EXPECT_EQ(r.body.rfind("%PDF", 0), 0u);
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) GTEST_SKIP() << "pdftotext not installed";
  const std::string text = contabilita_test::pdf_text(r.body, f.tmp.path());
  for (const std::string& expected : {"Nota di credito n. 1/" + std::to_string(year),
                                     std::string("STORNO DELLA FATTURA N. 12/2025 DEL 01/03/2025"), std::string("Rossi Mario"),
                                     std::string("400,00 €"), std::string("Totale stornato"), std::string("491,65 €"), std::string("Piede delle note di credito")})
    EXPECT_TRUE(has(text, expected)) << expected << "\n" << text;
  EXPECT_FALSE(has(text, "Piede delle fatture")) << text;
  EXPECT_FALSE(has(text, "Totale da pagare")) << text;
}

TEST_F(NoteCredito, DashboardAndClientPageCountNotesAgainstInvoices) {
  const std::int64_t a = fattura("100.00", 12);  // 1329.12
  const std::int64_t b = fattura("0", 13);       // 1229.12
  nota(a, {{"compenso_netto", "400,00"}, {"spese", "0"}});  // 491.65
  nota(b);                                                   // whole
  struct Key {
    const char* key;
    std::string value;
  };
  auto db = f.db();
  auto m = novatrio::dashboard_context(db, platform::util::local_today(), "2025");
  const Key keys[] = {
      {"fatture_totale_emesso", "2558.24"}, {"fatture_totale_stornato", "1720.77"},
      {"fatture_totale_netto", "837.47"},   {"fatture_totale_incassato", "0.00"},
      {"fatture_totale_residuo", "837.47"},
  };
  for (const auto& k : keys) EXPECT_EQ(m.get(k.key).str(), k.value) << k.key;
  EXPECT_EQ(m.get("fatture_count_emesse").as_int(), 2);
  EXPECT_EQ(m.get("fatture_count_non_pagate").as_int(), 1);
  EXPECT_EQ(m.get("fatture_count_stornate").as_int(), 1);
  EXPECT_EQ(m.get("fatture_count_pagate").as_int(), 0);

  auto page = c.get("/contabilita/dashboard?anno=2025");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "data-key=\"stornato\">− 1.720,77 €</dd>")) << page.body;
  EXPECT_TRUE(has(page.body, "data-key=\"netto\">837,47 €</dd>"));
  EXPECT_TRUE(has(page.body, "data-key=\"residuo\">837,47 €</dd>"));

  auto persona = c.get("/persone/" + std::to_string(cliente) + "/edit");
  ASSERT_EQ(persona.status, 200);
  EXPECT_TRUE(has(persona.body, "Note di credito"));
  EXPECT_TRUE(has(persona.body, "2 note di credito · Totale 1.720,77 €")) << persona.body;
  EXPECT_TRUE(has(persona.body, "id=\"totale-fatture-netto\">Fatture al netto delle note di credito: 837,47 €")) << persona.body;
}

}  // namespace
