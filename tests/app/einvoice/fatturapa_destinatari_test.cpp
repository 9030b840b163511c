// Electronic invoices to clients abroad and to public administrations, made
// through the pages: the client saved on the person form, the invoice on
// the invoice form, each file valid by the schema and by the rules; what
// cannot become a file is refused with what is missing.
#include <gtest/gtest.h>

#include "app/accounting/contabilita.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "fatturapa_support.h"

namespace {

using namespace fatturapa_test;
using contabilita_test::esc;
using contabilita_test::field_error;
using contabilita_test::has;
using contabilita_test::input_value;
using testkit::Fields;

class FatturaPADestinatari : public ::testing::Test {
 protected:
  apptest::AppFixture f;
  testkit::Client c = f.signed_in();
  int numero = 0;

  void SetUp() override {
    ImpostazioniContabilita settings = office();
    store_settings(f, settings);
  }

  std::int64_t person(const Fields& fields) {
    return saved_id(c.post_form("/persone/new", with({{"is_cliente", "on"}}, fields)), "/persone");
  }
  // An invoice of 1000.00 of fee with every amount on, with `changes`.
  std::int64_t invoice(std::int64_t persona, const Fields& changes = {}) {
    Fields form = {{"numero", std::to_string(++numero)}, {"anno", "2025"},
                   {"data_documento", "2025-03-01"},     {"persona_id", std::to_string(persona)},
                   {"compenso_netto", "1000.00"},        {"use_rimborso", "on"},
                   {"use_cassa", "on"},                  {"use_iva", "on"},
                   {"use_ritenuta", "on"}};
    return saved_id(c.post_form("/contabilita/fatture/new", with(form, changes)), "/contabilita/fatture");
  }
  DocumentoOnorario stored(std::int64_t id) {
    auto db = f.db();
    return *novatrio::documenti_onorari_table().get(db, id);
  }
  std::string xml(std::int64_t id) {
    auto r = c.get("/contabilita/fatture/" + std::to_string(id) + "/xml");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
};

const Fields kSocietaTedesca = {{"classificazione", "giuridica"}, {"denominazione", "Beta GmbH"},
                                {"piva", "DE 123 456 789"},       {"nazione", "de"},
                                {"indirizzo", "Hauptstrasse 1"},  {"cap", "10115"},
                                {"citta", "Berlin"}};

TEST_F(FatturaPADestinatari, ClientsAbroadGetTheirCountryAndTheForeignChannel) {
  struct Case {
    const char* name;
    Fields client;
    const char* id_paese;
    const char* id_codice;
  } cases[] = {
      {"società dell'Unione", kSocietaTedesca, "DE", "123456789"},
      {"società greca, prefisso EL", with(kSocietaTedesca, {{"nazione", "GR"}, {"piva", "EL094259216"}}), "GR",
       "094259216"},
      {"società fuori dall'Unione", {{"classificazione", "giuridica"}, {"denominazione", "Gamma Inc"},
                                     {"piva", "98-7654321"}, {"nazione", "US"}, {"indirizzo", "5th Avenue 10"},
                                     {"citta", "New York"}, {"provincia", "NY"}, {"cap", "NY 10001"}},
       "US", "987654321"},
      {"società fuori dall'Unione senza identificativo", {{"classificazione", "giuridica"},
                                                          {"denominazione", "Delta Ltd"}, {"nazione", "GB"},
                                                          {"indirizzo", "1 High Street"}, {"citta", "London"}},
       "GB", "99999999999"},
      {"privato straniero", {{"cognome", "Dupont"}, {"nome", "Marie"}, {"nazione", "FR"},
                             {"indirizzo", "1 rue de la Paix"}, {"citta", "Paris"}, {"cf", ""}},
       "FR", "99999999999"},
      {"privato con il suo identificativo", {{"cognome", "Müller"}, {"nome", "Hans"}, {"nazione", "CH"},
                                             {"cf", "756.1234.5678.97"}, {"indirizzo", "Bahnhofstrasse 2"},
                                             {"citta", "Zürich"}, {"pec", "hans@example.ch"}},
       "CH", "7561234567897"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::int64_t client = person(k.client);
    ASSERT_NE(client, 0);
    for (bool iva : {true, false}) {
      const std::int64_t id = invoice(client, iva ? Fields{} : Fields{{"use_iva", ""}});
      ASSERT_NE(id, 0);
      const std::string file = xml(id);
      expect_valid_file(file, stored(id));
      const std::string who = "//CessionarioCommittente/";
      EXPECT_EQ(texts(file, who + "DatiAnagrafici/IdFiscaleIVA/*"), (Texts{k.id_paese, k.id_codice}));
      EXPECT_EQ(texts(file, who + "Sede/Nazione"), Texts{k.id_paese});
      EXPECT_EQ(texts(file, "//CodiceDestinatario"), Texts{"XXXXXXX"});
      EXPECT_EQ(texts(file, "//PECDestinatario"), Texts{});
      EXPECT_EQ(texts(file, "//FormatoTrasmissione"), Texts{"FPR12"});
    }
  }
}

TEST_F(FatturaPADestinatari, AClientAbroadIsRefusedWithWhatIsMissing) {
  struct Case {
    const char* name;
    Fields client;
    std::string message;
    bool pa = false;  // made a public administration behind the person form's back
  } cases[] = {
      {"società dell'Unione senza partita IVA", with(kSocietaTedesca, {{"piva", ""}}),
       "Dati del cliente estero incompleti: Partita IVA (una società con sede in DE, paese dell'Unione europea, si "
       "indica con la sua partita IVA comunitaria). Completa la scheda del cliente."},
      {"senza indirizzo né città", with(kSocietaTedesca, {{"indirizzo", ""}, {"citta", " "}}),
       "Dati del cliente estero incompleti: Indirizzo, Città. Completa la scheda del cliente."},
      {"partita IVA oltre 28 caratteri", with(kSocietaTedesca, {{"piva", std::string(29, '1')}}),
       "Dati del cliente 'Beta GmbH' non validi: Partita IVA estera deve contenere da 1 a 28 lettere o cifre. "
       "Correggi la scheda del cliente."},
      {"partita IVA con caratteri non ammessi", with(kSocietaTedesca, {{"piva", "DE12/34"}}),
       "Dati del cliente 'Beta GmbH' non validi: Partita IVA estera deve contenere da 1 a 28 lettere o cifre. "
       "Correggi la scheda del cliente."},
      // The person form refuses it (see the combinations' test); a record
      // stored otherwise, as an older version could leave it, is refused here.
      {"pubblica amministrazione all'estero", kSocietaTedesca,
       "Dati del cliente 'Beta GmbH' non validi: una pubblica amministrazione ha Nazione IT. Correggi la scheda "
       "del cliente.",
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::int64_t client = person(k.client);
    if (k.pa) {
      auto db = f.db();
      db.exec("UPDATE persone SET natura = 'pa' WHERE id = ?", client);
      db.commit();
    }
    const std::int64_t id = invoice(client);
    ASSERT_NE(id, 0);
    auto r = c.get("/contabilita/fatture/" + std::to_string(id) + "/xml");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["detail"], "Errore nella generazione dell'XML FatturaPA: " + k.message);
    auto page = c.get("/contabilita/fatture/" + std::to_string(id));
    EXPECT_TRUE(has(page.body, esc("File FatturaPA non disponibile: " + k.message))) << page.body;
    EXPECT_TRUE(has(page.body, "<a href=\"/persone/" + std::to_string(client) + "/edit\" class=\"link-danger\">"));
  }
}

TEST_F(FatturaPADestinatari, PublicAdministrationsGetAnFpa12File) {
  struct Case {
    const char* name;
    Fields client, changes;
    const char* codice;
    Texts esigibilita;
    const char* importo;  // ImportoPagamento
  } cases[] = {
      {"patrocinio a spese dello Stato: ritenuta, IVA immediata", kTribunale, {}, "UFABCD", {"I"}, "1229.12"},
      {"codice di 6 nel codice destinatario, PEC ignorata",
       with(kTribunale, {{"fatt_cuu", ""}, {"fatt_sdi", "UFQWER"}, {"pec", "tribunale@pec.test"}}), {}, "UFQWER",
       {"I"}, "1229.12"},
      {"scissione dei pagamenti senza ritenuta", kTribunale, {{"split_payment", "on"}, {"use_ritenuta", ""}},
       "UFABCD", {"S"}, "1196.00"},
      {"scissione e spese senza IVA", kTribunale,
       {{"split_payment", "on"}, {"use_ritenuta", ""}, {"spese", "100"}}, "UFABCD", {"S", "I"}, "1296.00"},
      {"CIG e CUP", kTribunale, {{"fe_cig", " z1a2b3c4d5 "}, {"fe_cup", "J11B20000110001"}}, "UFABCD", {"I"},
       "1229.12"},
      {"solo CIG", kTribunale, {{"fe_cig", "1234567890"}}, "UFABCD", {"I"}, "1229.12"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::int64_t client = person(k.client);
    ASSERT_NE(client, 0);
    const std::int64_t id = invoice(client, k.changes);
    ASSERT_NE(id, 0);
    const DocumentoOnorario d = stored(id);
    const std::string file = xml(id);
    expect_valid_file(file, d);
    EXPECT_EQ(texts(file, "//FormatoTrasmissione"), Texts{"FPA12"});
    EXPECT_EQ(texts(file, "//CodiceDestinatario"), Texts{k.codice});
    EXPECT_EQ(texts(file, "//PECDestinatario"), Texts{});
    EXPECT_EQ(texts(file, "//DatiRiepilogo/EsigibilitaIVA"), k.esigibilita);
    EXPECT_EQ(texts(file, "//ImportoPagamento"), Texts{k.importo});
    if (d.fe_cig || d.fe_cup) {
      EXPECT_EQ(texts(file, "//DatiOrdineAcquisto/IdDocumento"), Texts{d.fe_cig ? *d.fe_cig : *d.fe_cup});
    } else {
      EXPECT_EQ(texts(file, "//DatiOrdineAcquisto"), Texts{});
    }
    // The detail page offers the file.
    EXPECT_FALSE(has(c.get("/contabilita/fatture/" + std::to_string(id)).body, "fattura-elettronica-motivo"));
  }
  // The typed codes are stored upper-cased, and the edit form shows them.
  const std::int64_t client = person(kTribunale);
  const std::int64_t id = invoice(client, {{"fe_cig", "z1a2b3c4d5"}});
  EXPECT_EQ(stored(id).fe_cig, std::optional<std::string>("Z1A2B3C4D5"));
  EXPECT_EQ(input_value(c.get("/contabilita/fatture/" + std::to_string(id) + "/edit").body, "fe_cig"), "Z1A2B3C4D5");
}

TEST_F(FatturaPADestinatari, APublicAdministrationWithoutItsOfficeCodeIsRefused) {
  struct Case {
    const char* name;
    Fields client;
    std::string message;
  } cases[] = {
      {"nessun codice", with(kTribunale, {{"fatt_cuu", ""}}),
       "Dati cliente incompleti: Codice univoco ufficio (della pubblica amministrazione). Completa la scheda del "
       "cliente."},
      {"solo un codice destinatario di 7", with(kTribunale, {{"fatt_cuu", ""}, {"fatt_sdi", "ABC1234"}}),
       "Dati cliente incompleti: Codice univoco ufficio (della pubblica amministrazione). Completa la scheda del "
       "cliente."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::int64_t id = invoice(person(k.client));
    ASSERT_NE(id, 0);
    auto r = c.get("/contabilita/fatture/" + std::to_string(id) + "/xml");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["detail"], "Errore nella generazione dell'XML FatturaPA: " + k.message);
  }
  // A code of 6 on a private client: the person form says what it is.
  auto r = c.post_form("/persone/new", with(kTribunale, {{"natura", "privato"}, {"fatt_cuu", ""},
                                                         {"fatt_sdi", "UFABCD"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r.body, esc("Un codice di 6 è quello di un ufficio pubblico: scegli la natura «Pubblica "
                              "amministrazione».")))
      << r.body.substr(0, 4000);
}

TEST_F(FatturaPADestinatari, TheInvoiceFormRefusesCodesOfTheWrongShape) {
  const std::int64_t client = person(kTribunale);
  struct Case {
    const char* field;
    std::string typed;
    const char* message;
  } cases[] = {
      {"fe_cig", "ABC", "Il CIG è di 10 lettere o cifre."},
      {"fe_cig", "12345678901", "Il CIG è di 10 lettere o cifre."},
      {"fe_cig", "12345-7890", "Il CIG è di 10 lettere o cifre."},
      {"fe_cig", "\xC3\x80" "23456789", "Il CIG è di 10 lettere o cifre."},
      {"fe_cig", "123456789\x0B", "Il CIG è di 10 lettere o cifre."},
      {"fe_cup", "J11B2000011000", "Il CUP è di 15 lettere o cifre."},
      {"fe_cup", std::string(10000, 'A'), "Il CUP è di 15 lettere o cifre."},
  };
  auto db_count = [&] {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM documenti_onorari");
  };
  const std::int64_t before = db_count();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.field) + " " + k.typed.substr(0, 20));
    Fields form = {{"numero", "1"},           {"anno", "2025"},        {"data_documento", "2025-03-01"},
                   {"persona_id", std::to_string(client)}, {"compenso_netto", "1000.00"}, {k.field, k.typed}};
    auto r = c.post_form("/contabilita/fatture/new", form);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(field_error(r.body, k.field), esc(k.message));
  }
  EXPECT_EQ(db_count(), before);
}

}  // namespace
