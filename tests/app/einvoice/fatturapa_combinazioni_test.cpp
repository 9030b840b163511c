// Every combination the forms accept, made through the pages as a user
// makes it: the client on the person form, the invoice on the invoice form,
// then its credit note from «Emetti nota di credito»; each file, as its
// download route gives it, valid by the schema and by the rules, its figures
// those of the stored document. What no file could carry the forms refuse
// on its field.
#include <gtest/gtest.h>

#include "app/accounting/contabilita.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "fatturapa_support.h"

namespace {

using namespace fatturapa_test;
using contabilita_test::dec;
using contabilita_test::has;
using testkit::Fields;

// A kind of client as the person form takes it, what the invoice form adds
// for it, and how the file must reach it.
struct Destinatario {
  const char* name;
  Fields persona;
  Fields fattura;
  bool scissione;  // split payment asked on the invoice form
  const char* formato;
  const char* codice;
  Texts pec;
};

const Destinatario kDestinatari[] = {
    {"società",
     {{"classificazione", "giuridica"}, {"denominazione", "Alfa Srl"}, {"piva", "09876543210"},
      {"fatt_sdi", "ABC1234"}, {"indirizzo", "Corso Italia 5"}, {"cap", "10100"}, {"citta", "Torino"},
      {"provincia", "TO"}},
     {}, false, "FPR12", "ABC1234", {}},
    {"privato",
     {{"cognome", "Rossi"}, {"nome", "Mario"}, {"cf", "RSSMRA80A01H501U"}, {"indirizzo", "Via Milano 2"},
      {"cap", "20100"}, {"citta", "Milano"}, {"provincia", "MI"}},
     {}, false, "FPR12", "0000000", {}},
    {"società dell'Unione",
     {{"classificazione", "giuridica"}, {"denominazione", "Beta GmbH"}, {"piva", "DE 123 456 789"},
      {"nazione", "de"}, {"indirizzo", "Hauptstrasse 1"}, {"cap", "10115"}, {"citta", "Berlin"}},
     {}, false, "FPR12", "XXXXXXX", {}},
    {"privato estero",
     {{"cognome", "Dupont"}, {"nome", "Marie"}, {"nazione", "FR"}, {"indirizzo", "1 rue de la Paix"},
      {"citta", "Paris"}},
     {}, false, "FPR12", "XXXXXXX", {}},
    {"pubblica amministrazione", kTribunale, {}, false, "FPA12", "UFABCD", {}},
    // With the withholding as well: the form takes both, the total is then
    // the taxable amount less the withholding.
    {"pubblica amministrazione, scissione dei pagamenti", kTribunale,
     {{"split_payment", "on"}, {"fe_cig", "Z1A2B3C4D5"}}, true, "FPA12", "UFABCD", {}},
    {"solo PEC",
     {{"classificazione", "giuridica"}, {"denominazione", "Gamma Srl"}, {"piva", "12345678903"},
      {"pec", "fatture@pec.gamma.test"}, {"indirizzo", "Via Napoli 3"}, {"cap", "80100"}, {"citta", "Napoli"},
      {"provincia", "NA"}},
     {}, false, "FPR12", "0000000", {"fatture@pec.gamma.test"}},
};

class FatturaPACombinazioni : public OfficeTest {
 protected:
  std::int64_t person(const Fields& fields) {
    return saved_id(c.post_form("/persone/new", with({{"is_cliente", "on"}}, fields)), "/persone");
  }
  Persona stored_persona(std::int64_t id) {
    auto db = f.db();
    return *novatrio::persone_table().get(db, id);
  }
  // The file of the document at `base` (its detail page's path), which
  // that page offers; `link` another link the page must carry.
  std::string xml(const std::string& base, const std::string& link = "") {
    auto page = c.get(base);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "href=\"" + base + "/xml\" id=\"scarica-xml\">Scarica XML</a>")) << page.body.substr(0, 3000);
    if (!link.empty()) {
      EXPECT_TRUE(has(page.body, link)) << page.body.substr(0, 3000);
    }
    auto r = c.get(base + "/xml");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
};

// What the options typed on the invoice make of a file, the invoice's or
// its credit note's: the regime's code and natures, VAT at the rate typed
// (the default when left empty), split payment on the taxed summary, the
// stamp duty wherever there is no VAT, and the recipient.
void expect_options(const std::string& file, const DocumentoOnorario& d, const std::string& regime,
                    const std::string& aliquota, const std::string& bollo, const Destinatario& k) {
  EXPECT_EQ(d.regime_fiscale, std::optional<std::string>(regime));
  const bool flat = regime == "forfettario";
  Texts taxed;
  if (flat) {
    // Whatever the default or the typed rate: no VAT stored, none in the file.
    EXPECT_EQ(dec(d.iva), "null");
    EXPECT_EQ(dec(d.iva_percentuale), "null");
    EXPECT_FALSE(d.split_payment);
    EXPECT_EQ(texts(file, "//RegimeFiscale"), Texts{"RF19"});
    EXPECT_EQ(texts(file, "//DatiRiepilogo[Natura='N2.2']/ImponibileImporto"), Texts{dec(d.imponibile)});
  } else {
    EXPECT_EQ(texts(file, "//RegimeFiscale"), Texts{"RF01"});
    taxed = aliquota == "10" ? Texts{"10.00"} : aliquota == "0" ? Texts{} : Texts{"22.00"};
  }
  EXPECT_EQ(texts(file, "//DatiRiepilogo[not(Natura)]/AliquotaIVA"), taxed);
  EXPECT_EQ(texts(file, "//DatiRiepilogo[not(Natura)]/EsigibilitaIVA"),
            repeat(k.scissione ? "S" : "I", static_cast<int>(taxed.size())));
  const bool bollo_dovuto = bollo != "no" && taxed.empty();
  EXPECT_EQ(texts(file, "//DatiBollo/ImportoBollo"), bollo_dovuto ? Texts{"2.00"} : Texts{});
  EXPECT_EQ(texts(file, "//DettaglioLinee[Descrizione='Imposta di bollo']/PrezzoTotale"),
            bollo_dovuto && bollo == "cliente" ? Texts{"2.00"} : Texts{});
  EXPECT_EQ(texts(file, "//FormatoTrasmissione"), Texts{k.formato});
  EXPECT_EQ(texts(file, "//CodiceDestinatario"), Texts{k.codice});
  EXPECT_EQ(texts(file, "//PECDestinatario"), k.pec);
}

TEST_F(FatturaPACombinazioni, EveryCombinationTheFormsAcceptGivesAFileEqualToTheStoredDocument) {
  std::vector<std::int64_t> clienti;
  for (const auto& k : kDestinatari) {
    clienti.push_back(person(k.persona));
    ASSERT_NE(clienti.back(), 0) << k.name;
  }
  // The VAT field: left to the default, typed, typed 0.
  const char* aliquote[] = {"", "10", "0"};
  int numero = 0;
  for (const char* regime : {"ordinario", "forfettario"})
    for (const char* bollo : {"no", "cliente", "studio"}) {
      settings.regime_fiscale = regime;
      settings.bollo_modalita = bollo;
      save_settings();
      for (const char* aliquota : aliquote)
        for (bool ritenuta : {true, false})
          for (bool cassa : {true, false})
            for (std::size_t i = 0; i < std::size(kDestinatari); ++i) {
              const Destinatario& k = kDestinatari[i];
              SCOPED_TRACE(std::string(regime) + ", bollo " + bollo + ", IVA '" + aliquota + "', ritenuta " +
                           (ritenuta ? "sì" : "no") + ", cassa " + (cassa ? "sì" : "no") + ", " + k.name);
              Fields form = {{"numero", std::to_string(++numero)}, {"anno", "2025"},
                             {"data_documento", "2025-03-01"},     {"persona_id", std::to_string(clienti[i])},
                             {"compenso_netto", "1000.00"},        {"use_rimborso", "on"},
                             {"use_iva", "on"},                    {"iva_percentuale", aliquota}};
              if (ritenuta) form.emplace_back("use_ritenuta", "on");
              if (cassa) form.emplace_back("use_cassa", "on");
              const std::int64_t id =
                  saved_id(c.post_form("/contabilita/fatture/new", with(form, k.fattura)), "/contabilita/fatture");
              ASSERT_NE(id, 0);
              const DocumentoOnorario fattura = stored(id);
              const std::string base = "/contabilita/fatture/" + std::to_string(id);
              const std::string file =
                  xml(base, "href=\"" + base + "/nota_credito\" id=\"emetti-nota-credito\">Emetti nota di credito</a>");
              expect_valid_file(file, fattura);
              expect_options(file, fattura, regime, aliquota, bollo, k);

              // Its credit note, whole, as the form offers it.
              const std::int64_t n =
                  saved_id(c.post_form(base + "/nota_credito", credit_note_form(c, id)), "/contabilita/note_credito");
              ASSERT_NE(n, 0);
              const DocumentoOnorario nota = stored(n);
              const std::string storno = xml("/contabilita/note_credito/" + std::to_string(n));
              expect_valid_file(storno, nota, &fattura);
              expect_options(storno, nota, regime, aliquota, bollo, k);
              // The whole invoice cancelled: the same lines, summaries and amount.
              for (const char* path : {"//DettaglioLinee/*", "//DatiRiepilogo/*", "//DatiRitenuta/*",
                                       "//DatiBollo/*", "//ImportoPagamento"})
                EXPECT_EQ(texts(storno, path), texts(file, path)) << path;
            }
    }
}

// A client no file can reach is refused on the person form, new or edited,
// and nothing is stored.
TEST_F(FatturaPACombinazioni, WhatNoFileCanCarryIsRefusedOnTheField) {
  const std::string message =
      contabilita_test::esc("Una pubblica amministrazione ha Nazione IT: per un ente pubblico estero scegli la "
                            "natura «Privato».");
  auto error_of = [](const std::string& body, const std::string& field) {
    const std::string open = "id=\"f-" + field + "-error\">";
    const auto at = body.find(open);
    if (at == std::string::npos) return std::string("<none>");
    return body.substr(at + open.size(), body.find('<', at) - at - open.size());
  };
  const std::int64_t pa = person(kTribunale);
  ASSERT_NE(pa, 0);
  auto people = [&] {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM persone");
  };
  const std::int64_t before = people();
  struct Case {
    const char* name;
    std::string path;
    Fields form;
  } cases[] = {
      {"nuova pubblica amministrazione all'estero", "/persone/new",
       with(kTribunale, {{"nazione", "DE"}})},
      {"pubblica amministrazione spostata all'estero", "/persone/" + std::to_string(pa) + "/edit",
       with(kTribunale, {{"nazione", " fr "}})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.post_form(k.path, with({{"is_cliente", "on"}}, k.form));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r.body, "nazione"), message) << r.body.substr(0, 3000);
  }
  EXPECT_EQ(people(), before);
  EXPECT_EQ(stored_persona(pa).nazione, "IT");
  // A foreign public body is a private client to the file: it goes by XXXXXXX.
  EXPECT_NE(person(with(kTribunale, {{"natura", "privato"}, {"nazione", "DE"}, {"fatt_cuu", ""},
                                                   {"piva", "DE123456789"}})),
            0);
}

}  // namespace
