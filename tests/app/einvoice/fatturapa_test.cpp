// Electronic invoices: the document built for a table of invoices, every
// file checked against the official schema; the refusals with their
// messages; the transmission counter; the PEC transmission to a real SMTP
// server on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/accounting/contabilita.h"
#include "app/core/crypto_store.h"
#include "app/core/database.h"
#include "app/office/office.h"
#include "app/mail/models_email.h"
#include "app/einvoice/models_fatturapa.h"
#include "app/einvoice/fatturapa.h"
#include "app/einvoice/fatturapa_invio.h"
#include "app/accounting/fee_calc.h"
#include "app_fixture.h"
#include "contabilita_support.h"
#include "fatturapa_support.h"
#include "smtp_lab.h"

namespace {

namespace fs = std::filesystem;
namespace fp = novatrio::fatturapa;
using namespace fatturapa_test;
using platform::Json;

TEST(FatturaPASchema, FixtureSchemaIsPresent) {
  if (!have_schema()) GTEST_SKIP() << "no schema at " << schema_file() << ": the files are not validated";
  // The validator itself refuses what the schema refuses.
  EXPECT_NE(schema_errors("<?xml version=\"1.0\"?><a/>"), "");
}

struct Inputs {
  ImpostazioniContabilita settings = office();
  std::optional<Persona> cliente = client();
  DocumentoOnorario doc = invoice(settings);
  fp::BuildOptions options{"0000A", Date(2025, 6, 30)};

  std::string build() const { return fp::create_fatturapa_xml(doc, cliente, settings, options); }
};

// A flat-rate office without a VAT default, and its invoice.
void flat_rate(Inputs& in) {
  in.settings.regime_fiscale = "forfettario";
  in.settings.iva_percentuale_default.reset();
  in.doc.iva_percentuale.reset();
  in.doc.ritenuta_percentuale.reset();
  compute(in.doc, in.settings, "1000.00");
}

// ---- the documents ----

struct DocumentCase {
  std::string name;
  std::function<void(Inputs&)> change;
  std::vector<std::pair<std::string, Texts>> expect;  // xpath -> texts; empty: absent
};

std::vector<DocumentCase> document_cases() {
  std::vector<DocumentCase> cases = {
      {"ordinario, compenso 1000.00",
       [](Inputs&) {},
       {{"//IdTrasmittente/*", {"IT", "01234567890"}},
        {"//ProgressivoInvio", {"0000A"}},
        {"//FormatoTrasmissione", {"FPR12"}},
        {"//CodiceDestinatario", {"0000000"}},
        {"//PECDestinatario", {}},
        {"//CedentePrestatore//IdFiscaleIVA/*", {"IT", "01234567890"}},
        {"//CedentePrestatore//CodiceFiscale", {"BNCLRA70A41H501X"}},
        {"//CedentePrestatore//Anagrafica/*", {"Studio Legale Bianchi"}},
        {"//RegimeFiscale", {"RF01"}},
        {"//CedentePrestatore/Sede/*", {"Via Roma 1", "00100", "Roma", "RM", "IT"}},
        {"//CedentePrestatore/Contatti", {}},
        {"//CessionarioCommittente//IdFiscaleIVA", {}},
        {"//CessionarioCommittente//CodiceFiscale", {"RSSMRA80A01H501U"}},
        {"//CessionarioCommittente//Anagrafica/*", {"Mario", "Rossi"}},
        {"//CessionarioCommittente/Sede/*", {"Via Milano 2", "20100", "Milano", "MI", "IT"}},
        {"//DatiGeneraliDocumento/TipoDocumento", {"TD01"}},
        {"//DatiGeneraliDocumento/Divisa", {"EUR"}},
        {"//DatiGeneraliDocumento/Data", {"2025-03-10"}},
        {"//DatiGeneraliDocumento/Numero", {"12/2025"}},
        {"//DatiRitenuta/*", {"RT02", "230.00", "20.00", "A"}},
        {"//DatiBollo", {}},
        {"//Causale", {"Assistenza stragiudiziale"}},
        {"//DettaglioLinee/NumeroLinea", {"1", "2", "3"}},
        {"//DettaglioLinee/Descrizione",
         {"Compenso professionale", "Rimborso spese forfetario", "Contributo integrativo Cassa Forense"}},
        {"//DettaglioLinee/Quantita", repeat("1.00", 3)},
        {"//DettaglioLinee/PrezzoUnitario", {"1000.00", "150.00", "46.00"}},
        {"//DettaglioLinee/PrezzoTotale", {"1000.00", "150.00", "46.00"}},
        {"//DettaglioLinee/AliquotaIVA", repeat("22.00", 3)},
        {"//DettaglioLinee/Natura", {}},
        {"//DettaglioLinee[Ritenuta='SI']/NumeroLinea", {"1", "2"}},
        {"//DatiRiepilogo/*", {"22.00", "1196.00", "263.12", "I"}},
        {"//CondizioniPagamento", {"TP02"}},
        {"//DettaglioPagamento/*", {"MP05", "1229.12"}}}},
      {"con spese anticipate 100.00",
       [](Inputs& in) { compute(in.doc, in.settings, "1000.00", "100.00"); },
       {{"//DettaglioLinee[NumeroLinea='4']/*", {"4", "Spese anticipate", "1.00", "100.00", "100.00", "0.00", "N4"}},
        {"//DettaglioLinee[Ritenuta='SI']/NumeroLinea", {"1", "2"}},
        {"//DatiRiepilogo/*", {"22.00", "1196.00", "263.12", "I", "0.00", "N4", "100.00", "0.00", "I"}},
        {"//ImportoPagamento", {"1329.12"}}}},
      {"split payment",
       [](Inputs& in) {
         in.doc.split_payment = true;
         compute(in.doc, in.settings, "1000.00");
       },
       {{"//DatiRiepilogo/EsigibilitaIVA", {"S"}}, {"//DatiRiepilogo/Imposta", {"263.12"}}}},
      {"forfettario senza IVA predefinita",
       flat_rate,
       {{"//RegimeFiscale", {"RF19"}},
        {"//DatiRitenuta", {}},
        {"//DettaglioLinee/AliquotaIVA", repeat("0.00", 3)},
        {"//DettaglioLinee/Natura", repeat("N2.2", 3)},
        {"//DettaglioLinee/Ritenuta", {}},
        {"//DatiRiepilogo/*",
         {"0.00", "N2.2", "1196.00", "0.00", "I",
          "Operazione senza IVA ai sensi dell'art. 1, commi 54-89, L. 190/2014 - regime forfettario"}}}},
      {"aliquota zero in regime ordinario, con spese",
       [](Inputs& in) {
         in.settings.iva_percentuale_default = D("0.00");
         in.doc.iva_percentuale = D("0.00");
         compute(in.doc, in.settings, "1000.00", "100.00");
       },
       {{"//DettaglioLinee/Natura", repeat("N4", 4)}, {"//DatiRiepilogo/*", {"0.00", "N4", "1296.00", "0.00", "I"}}}},
      {"IVA esclusa in regime ordinario",
       [](Inputs& in) {
         novatrio::fee_calc::CalcOptions o;
         o.use_iva = false;
         o.iva_percent = in.doc.iva_percentuale;
         novatrio::documenti::set_amounts(
             in.doc, novatrio::fee_calc::_calc_from_compenso_netto(D("1000.00"), D("0"), in.settings, in.settings.regime(), o),
             in.settings);
       },
       {{"//DettaglioLinee/AliquotaIVA", repeat("0.00", 3)},
        {"//DettaglioLinee/Natura", repeat("N4", 3)},
        {"//DatiRiepilogo/*", {"0.00", "N4", "1196.00", "0.00", "I"}},
        {"//ImportoPagamento", {"966.00"}}}},
      {"aliquota della ritenuta propria della fattura",
       [](Inputs& in) { in.doc.ritenuta_percentuale = D("10.00"); },
       {{"//DatiRitenuta/AliquotaRitenuta", {"10.00"}}}},
      {"aliquota della ritenuta dalle impostazioni",
       [](Inputs& in) {
         in.doc.ritenuta_percentuale = D("0.00");
         in.settings.ritenuta_acconto_percentuale_default = D("20.00");
       },
       {{"//DatiRitenuta/AliquotaRitenuta", {"20.00"}}}},
      {"cliente con partita IVA e codice fiscale",
       [](Inputs& in) { in.cliente->piva = " 09876543210 "; },
       {{"//CessionarioCommittente//IdFiscaleIVA/*", {"IT", "09876543210"}},
        {"//CessionarioCommittente//CodiceFiscale", {"RSSMRA80A01H501U"}}}},
      {"cliente con sola partita IVA",
       [](Inputs& in) {
         in.cliente->piva = "09876543210";
         in.cliente->cf = "  ";
         in.cliente->denominazione = "Alfa Srl";
       },
       {{"//CessionarioCommittente//IdFiscaleIVA/*", {"IT", "09876543210"}},
        {"//CessionarioCommittente//CodiceFiscale", {}},
        {"//CessionarioCommittente//Anagrafica/*", {"Alfa Srl"}}}},
      {"codice destinatario e PEC: la PEC non si scrive",
       [](Inputs& in) {
         in.cliente->fatt_sdi = " abc1234 ";
         in.cliente->pec = "rossi@pec.test";
       },
       {{"//CodiceDestinatario", {"ABC1234"}}, {"//PECDestinatario", {}}}},
      {"solo PEC",
       [](Inputs& in) { in.cliente->pec = " rossi@pec.test "; },
       {{"//CodiceDestinatario", {"0000000"}}, {"//PECDestinatario", {"rossi@pec.test"}}}},
      {"descrizione di 300 caratteri",
       [](Inputs& in) {
         in.doc.descrizione.emplace();
         for (int i = 0; i < 300; ++i) *in.doc.descrizione += "è";
       },
       {{"//Causale", {[] {
           std::string s;
           for (int i = 0; i < 200; ++i) s += "è";
           return s;
         }()}}}},
      {"un carattere non ammesso oltre il taglio",
       [](Inputs& in) { in.doc.descrizione = std::string(200, 'a') + "\xF0\x9F\x98\x80"; },
       {{"//Causale", {std::string(200, 'a')}}}},
      {"descrizione di soli spazi", [](Inputs& in) { in.doc.descrizione = "   "; }, {{"//Causale", {}}}},
      {"descrizione su più righe",
       [](Inputs& in) { in.doc.descrizione = "Parere\r\nsu due righe\tcon tab\n"; },
       {{"//Causale", {"Parere su due righe con tab"}}}},
      {"senza data documento",
       [](Inputs& in) {
         in.doc.data_documento.reset();
         in.options.today.reset();
       },
       {{"//DatiGeneraliDocumento/Data", {platform::util::to_iso(platform::util::local_today())}}}},
      {"incasso registrato: la scadenza prima dell'importo",
       [](Inputs& in) { in.doc.data_incasso = Date(2025, 4, 1); },
       {{"//DettaglioPagamento/*", {"MP05", "2025-04-01", "1229.12"}}}},
      {"studio con codice fiscale uguale alla partita IVA",
       [](Inputs& in) { in.settings.codice_fiscale = "01234567890"; },
       {{"//CedentePrestatore//CodiceFiscale", {}}}},
      {"studio persona fisica con contatti",
       [](Inputs& in) {
         in.settings.denominazione = " ";
         in.settings.nome = "Laura";
         in.settings.cognome = "Bianchi";
         in.settings.telefono = "06 1234567";
         in.settings.email = "studio@bianchi.it";
         in.settings.provincia = "rm";
         in.settings.nazione.reset();
       },
       {{"//CedentePrestatore//Anagrafica/*", {"Laura", "Bianchi"}},
        {"//CedentePrestatore/Contatti/*", {"06 1234567", "studio@bianchi.it"}},
        {"//CedentePrestatore/Sede/Provincia", {"RM"}},
        {"//CedentePrestatore/Sede/Nazione", {"IT"}}}},
      {"virgolette e trattini tipografici, caratteri da proteggere",
       [](Inputs& in) {
         in.cliente->denominazione = "L\u2019Alfa & \u201CBeta\u201D \u2013 S.r.l. <Italia>";
         in.cliente->indirizzo = "Via dell\u2019Universit\u00E0 3";
         in.cliente->citta = "Forl\u00EC";
         in.doc.descrizione = "Parere \u2014 \u201Curgente\u201D";
       },
       {{"//CessionarioCommittente//Denominazione", {"L'Alfa & \"Beta\" - S.r.l. <Italia>"}},
        {"//CessionarioCommittente/Sede/Indirizzo", {"Via dell'Universit\u00E0 3"}},
        {"//CessionarioCommittente/Sede/Comune", {"Forl\u00EC"}},
        {"//Causale", {"Parere - \"urgente\""}}}},
      {"bollo a carico dello studio",
       [](Inputs& in) {
         in.settings.bollo_modalita = "studio";
         flat_rate(in);
       },
       {{"//DatiBollo/*", {"SI", "2.00"}},
        {"//DettaglioLinee/NumeroLinea", {"1", "2", "3"}},
        {"//ImportoPagamento", {"1196.00"}}}},
      {"bollo a carico del cliente",
       [](Inputs& in) {
         in.settings.bollo_modalita = "cliente";
         flat_rate(in);
       },
       {{"//DatiBollo/*", {"SI", "2.00"}},
        {"//DettaglioLinee[NumeroLinea='4']/*", {"4", "Imposta di bollo", "1.00", "2.00", "2.00", "0.00", "N1"}},
        {"//DettaglioLinee[Ritenuta='SI']", {}},
        {"//DatiRiepilogo/Natura", {"N2.2", "N1"}},
        {"//DatiRiepilogo/ImponibileImporto", {"1196.00", "2.00"}},
        {"//DatiRiepilogo/Imposta", repeat("0.00", 2)},
        {"//ImportoPagamento", {"1198.00"}}}},
      {"bollo in regime ordinario con aliquota zero e ritenuta",
       [](Inputs& in) {
         in.settings.bollo_modalita = "cliente";
         in.settings.iva_percentuale_default = D("0.00");
         in.doc.iva_percentuale = D("0.00");
         compute(in.doc, in.settings, "1000.00");
       },
       {{"//DatiRitenuta/ImportoRitenuta", {"230.00"}},
        {"//DettaglioLinee[Ritenuta='SI']/NumeroLinea", {"1", "2"}},
        {"//DettaglioLinee/Natura", {"N4", "N4", "N4", "N1"}},
        {"//DatiRiepilogo/ImponibileImporto", {"1196.00", "2.00"}},
        {"//ImportoPagamento", {"968.00"}}}},
      {"nessun bollo su una fattura con IVA",
       [](Inputs& in) {
         in.settings.bollo_modalita = "cliente";
         compute(in.doc, in.settings, "1000.00");
       },
       {{"//DatiBollo", {}}, {"//DettaglioLinee/NumeroLinea", {"1", "2", "3"}}, {"//ImportoPagamento", {"1229.12"}}}},
  };
  const std::pair<const char*, const char*> methods[] = {
      {"Bonifico bancario", "MP05"}, {"contanti", "MP01"}, {"Bancomat", "MP08"},
      {"assegno circolare", "MP02"}, {"PayPal", "MP05"},   {"CARTA di credito", "MP08"}};
  for (const auto& m : methods) {
    const char* text = m.first;
    cases.push_back({std::string("pagamento ") + text,
                     [text](Inputs& in) { in.doc.metodo_pagamento = text; },
                     {{"//ModalitaPagamento", {m.second}}}});
  }
  cases.push_back({"pagamento senza metodo",
                   [](Inputs& in) { in.doc.metodo_pagamento.reset(); },
                   {{"//ModalitaPagamento", {"MP05"}}}});
  return cases;
}

TEST(FatturaPADocument, TableOfInvoices) {
  for (const auto& c : document_cases()) {
    SCOPED_TRACE(c.name);
    Inputs in;
    c.change(in);
    std::string xml;
    try {
      xml = in.build();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    for (const auto& [xpath, expected] : c.expect) EXPECT_EQ(texts(xml, xpath), expected) << xpath;
    expect_valid_file(xml, in.doc);
  }
}

TEST(FatturaPADocument, SerialisedOneElementPerLineWithTwoBlankIndent) {
  Inputs in;
  in.cliente->denominazione = "Alfa & Beta <Srl>";
  std::string xml = in.build();
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<p:FatturaElettronica versione=\"FPR12\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
      "xmlns:p=\"http://ivaservizi.agenziaentrate.gov.it/docs/xsd/fatture/v1.2\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://ivaservizi.agenziaentrate.gov.it/docs/xsd/fatture/v1.2 "
      "http://www.fatturapa.gov.it/export/fatturazione/sdi/fatturapa/v1.2/"
      "Schema_del_file_xml_FatturaPA_versione_1.2.xsd\">\n"
      "  <FatturaElettronicaHeader>\n"
      "    <DatiTrasmissione>\n"
      "      <IdTrasmittente>\n"
      "        <IdPaese>IT</IdPaese>\n";
  EXPECT_EQ(xml.substr(0, head.size()), head);
  EXPECT_TRUE(xml.ends_with("  </FatturaElettronicaBody>\n</p:FatturaElettronica>\n"));
  EXPECT_EQ(xml.find_first_of("\r\t"), std::string::npos);
  for (const char* line :
       {"\n          <Denominazione>Alfa &amp; Beta &lt;Srl&gt;</Denominazione>\n",
        "\n        <AliquotaIVA>22.00</AliquotaIVA>\n", "\n      <DettaglioLinee>\n", "\n  <FatturaElettronicaBody>\n"})
    EXPECT_NE(xml.find(line), std::string::npos) << line;
  // Every line holds one tag (or one element with its text), indented by
  // two blanks per level.
  std::istringstream lines(xml.substr(head.find('\n') + 1));
  int depth = 0;
  for (std::string line; std::getline(lines, line);) {
    bool closing = line.find("</") == line.find_first_not_of(' ');
    bool opening = !closing && line.find("</") == std::string::npos && !line.ends_with("/>");
    if (closing) --depth;
    EXPECT_EQ(line.find_first_not_of(' '), static_cast<std::size_t>(2 * depth)) << line;
    if (opening) ++depth;
  }
  EXPECT_EQ(depth, 0);
}

// ---- the refusals ----

struct RefusalCase {
  std::string name;
  std::function<void(Inputs&)> change;
  bool validation;  // a FatturaElettronicaValidationError, else its base class only
  std::string message;
};

TEST(FatturaPAChecks, RefusalsInOrderWithTheirMessages) {
  const std::string office_fix = ". Correggi le impostazioni contabilità.";
  const std::string client_fix = ". Correggi la scheda del cliente.";
  const RefusalCase cases[] = {
      {"studio senza partita IVA", [](Inputs& in) { in.settings.partita_iva.reset(); }, true,
       "Dati studio incompleti: Partita IVA dello studio. Completa le impostazioni contabilità."},
      {"studio con dati vuoti o di soli spazi",
       [](Inputs& in) {
         in.settings.codice_fiscale = "  ";
         in.settings.cap.reset();
         in.settings.provincia = "";
       },
       true,
       "Dati studio incompleti: Codice Fiscale dello studio, CAP dello studio, Provincia dello studio. Completa le "
       "impostazioni contabilità."},
      {"prima lo studio, poi il cliente",
       [](Inputs& in) {
         in.settings.citta.reset();
         in.cliente.reset();
       },
       true, "Dati studio incompleti: Città dello studio. Completa le impostazioni contabilità."},
      {"senza cliente", [](Inputs& in) { in.cliente.reset(); }, true, "La fattura non ha un cliente associato."},
      {"cliente senza codici, con denominazione",
       [](Inputs& in) {
         in.cliente->cf.reset();
         in.cliente->denominazione = "Alfa Srl";
         in.cliente->indirizzo.reset();
       },
       true,
       "Il cliente 'Alfa Srl' non ha né Codice Fiscale né Partita IVA. Almeno uno dei due è obbligatorio per la "
       "fattura elettronica."},
      {"cliente senza codici", [](Inputs& in) { in.cliente->cf = " "; }, true,
       "Il cliente 'Rossi' non ha né Codice Fiscale né Partita IVA. Almeno uno dei due è obbligatorio per la fattura "
       "elettronica."},
      {"cliente senza indirizzo e provincia",
       [](Inputs& in) {
         in.cliente->indirizzo.reset();
         in.cliente->provincia = " ";
       },
       true, "Dati cliente incompleti: Indirizzo, Provincia. Completa la scheda del cliente."},
      {"CAP e provincia dello studio",
       [](Inputs& in) {
         in.settings.cap = "0010";
         in.settings.provincia = "Roma";
       },
       true,
       "Dati studio non validi: CAP dello studio deve essere di 5 cifre; Provincia dello studio deve essere di 2 "
       "lettere" +
           office_fix},
      {"partita IVA dello studio con il prefisso", [](Inputs& in) { in.settings.partita_iva = "IT01234567890"; }, true,
       "Dati studio non validi: Partita IVA dello studio deve essere di 11 cifre" + office_fix},
      {"studio senza denominazione né cognome",
       [](Inputs& in) {
         in.settings.denominazione.reset();
         in.settings.nome = "Laura";
       },
       true, "Dati studio non validi: indicare la Denominazione dello studio oppure Nome e Cognome" + office_fix},
      {"telefono dello studio troppo lungo", [](Inputs& in) { in.settings.telefono = "+39 06 1234 5678"; }, true,
       "Dati studio non validi: Telefono dello studio supera i 12 caratteri ammessi" + office_fix},
      {"email dello studio", [](Inputs& in) { in.settings.email = "studio@localhost"; }, true,
       "Dati studio non validi: Email dello studio non è un indirizzo valido" + office_fix},
      {"partita IVA del cliente di 10 cifre", [](Inputs& in) { in.cliente->piva = "1234567890"; }, true,
       "Dati del cliente 'Rossi' non validi: Partita IVA deve essere di 11 cifre" + client_fix},
      {"codice fiscale del cliente", [](Inputs& in) { in.cliente->cf = "RSSMRA80"; }, true,
       "Dati del cliente 'Rossi' non validi: Codice Fiscale deve contenere da 11 a 16 lettere o cifre" + client_fix},
      {"denominazione del cliente di 81 caratteri",
       [](Inputs& in) { in.cliente->denominazione = std::string(81, 'A'); }, true,
       "Dati del cliente '" + std::string(81, 'A') + "' non validi: Denominazione supera i 80 caratteri ammessi" +
           client_fix},
      {"cliente con il solo cognome", [](Inputs& in) { in.cliente->nome.reset(); }, true,
       "Dati del cliente 'Rossi' non validi: indicare la Denominazione oppure Nome e Cognome" + client_fix},
      {"simbolo dell'euro nell'indirizzo", [](Inputs& in) { in.cliente->indirizzo = "Via € 5"; }, true,
       "Dati del cliente 'Rossi' non validi: Indirizzo contiene un carattere non ammesso: \"€\"" + client_fix},
      {"città che non è UTF-8", [](Inputs& in) { in.cliente->citta = "Forl\xEC"; }, true,
       "Dati del cliente 'Rossi' non validi: Città non è un testo valido" + client_fix},
      {"codice destinatario corto", [](Inputs& in) { in.cliente->fatt_sdi = "ABC12"; }, true,
       "Dati del cliente 'Rossi' non validi: Codice destinatario deve essere di 7 lettere o cifre" + client_fix},
      {"PEC del cliente", [](Inputs& in) { in.cliente->pec = "rossi at pec"; }, true,
       "Dati del cliente 'Rossi' non validi: PEC non è un indirizzo valido" + client_fix},
      {"più problemi del cliente insieme",
       [](Inputs& in) {
         in.cliente->cap = "2010A";
         in.cliente->provincia = "Milano";
       },
       true,
       "Dati del cliente 'Rossi' non validi: CAP deve essere di 5 cifre; Provincia deve essere di 2 lettere" +
           client_fix},
      {"carattere di controllo nella descrizione", [](Inputs& in) { in.doc.descrizione = "Parere\a urgente"; }, true,
       "Dati della fattura non validi: Descrizione contiene un carattere non ammesso: (U+0007). Correggi la "
       "fattura."},
      {"aliquota IVA oltre 100", [](Inputs& in) { in.doc.iva_percentuale = D("122.00"); }, true,
       "Dati della fattura non validi: Aliquota IVA deve essere compresa tra 0 e 100. Correggi la fattura."},
      {"progressivo di 11 caratteri", [](Inputs& in) { in.options.progressivo = "ABCDEFGHIJK"; }, false,
       "Errore nella generazione XML: ProgressivoInvio non valido: ABCDEFGHIJK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    c.change(in);
    try {
      in.build();
      ADD_FAILURE() << "built";
    } catch (const fp::FatturaElettronicaError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(dynamic_cast<const fp::FatturaElettronicaValidationError*>(&e) != nullptr, c.validation);
    }
  }
}

// ---- values, names and the counter ----

TEST(FatturaPAFormats, DecimalsDatesProgressivesAndNames) {
  const std::pair<std::optional<const char*>, const char*> decimals[] = {
      {std::nullopt, "0.00"}, {"1", "1.00"},           {"2.345", "2.34"},
      {"2.355", "2.36"},      {"0.015", "0.02"},       {"-3.005", "-3.00"},
      {"-1.5", "-1.50"},      {"1229.125", "1229.12"}, {"9999999999.99", "9999999999.99"}};
  for (auto [in, out] : decimals)
    EXPECT_EQ(fp::format_decimal(in ? std::optional(D(*in)) : std::nullopt), out) << (in ? *in : "null");
  EXPECT_EQ(fp::format_date(Date(2025, 1, 5), Date(2030, 1, 1)), "2025-01-05");
  EXPECT_EQ(fp::format_date(std::nullopt, Date(2030, 12, 31)), "2030-12-31");

  const std::pair<std::int64_t, const char*> progressives[] = {{1, "00001"},  {10, "0000A"},   {35, "0000Z"},
                                                               {36, "00010"}, {1295, "000ZZ"}, {60466175, "ZZZZZ"}};
  for (auto [n, text] : progressives) EXPECT_EQ(fp::format_progressivo(n), text) << n;
  for (std::int64_t n : {0LL, -1LL, 60466176LL})
    EXPECT_THROW(fp::format_progressivo(n), fp::FatturaElettronicaError) << n;
  EXPECT_EQ(fp::sdi_filename("01234567890", "0000A"), "IT01234567890_0000A.xml");
  EXPECT_EQ(fp::sdi_filename("01234567890", "A"), "IT01234567890_0000A.xml");

  struct NameCase {
    std::optional<std::int64_t> numero, anno;
    std::optional<Date> data;
    std::optional<std::string> piva, cf;
    const char* name;
  } names[] = {
      {12, 2025, Date(2024, 1, 1), "01234567890", "BNCLRA70A41H501X", "IT_01234567890_FPR_12-2025.xml"},
      {5, {}, Date(2024, 10, 10), " 01234567890 ", {}, "IT_01234567890_FPR_5-2024.xml"},
      {{}, {}, {}, "", " BNCLRA70A41H501X ", "IT_BNCLRA70A41H501X_FPR_123-2031.xml"},
      {7, 2025, {}, {}, " ", "IT_SENZAID_FPR_7-2025.xml"},
      {7, 2025, {}, "01/234\"5", {}, "IT_01_234_5_FPR_7-2025.xml"},
  };
  for (const auto& n : names) {
    DocumentoOnorario d;
    d.id = 123;
    d.numero = n.numero;
    d.anno = n.anno;
    d.data_documento = n.data;
    ImpostazioniContabilita s;
    s.partita_iva = n.piva;
    s.codice_fiscale = n.cf;
    EXPECT_EQ(fp::xml_download_filename(d, s, Date(2031, 5, 5)), n.name);
  }
}

class FatturaPADb : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  novatrio::Database db{tmp.path() / "novatrio.db"};
  void SetUp() override { novatrio::init_db(db); }

  // The stored invoice of the inputs, with its client when there is one.
  DocumentoOnorario store(Inputs& in) {
    auto s = db.session();
    if (in.cliente) {
      novatrio::persone_table().insert(s, *in.cliente);
      in.doc.persona_id = in.cliente->id;
    }
    in.doc.id = 0;
    novatrio::documenti_onorari_table().insert(s, in.doc);
    s.commit();
    return in.doc;
  }
};

TEST_F(FatturaPADb, PeekShowsTheNextValueTakeConsumesIt) {
  auto s = db.session();
  EXPECT_EQ(fp::generate_progressivo_invio(s, fp::Progressivo::peek), "00001");
  EXPECT_EQ(fp::generate_progressivo_invio(s, fp::Progressivo::peek), "00001");
  EXPECT_EQ(fp::generate_progressivo_invio(s, fp::Progressivo::take), "00001");
  EXPECT_EQ(fp::generate_progressivo_invio(s, fp::Progressivo::take), "00002");
  auto other = db.session();  // committed at once: another request sees it
  EXPECT_EQ(fp::generate_progressivo_invio(other, fp::Progressivo::peek), "00003");
}

TEST_F(FatturaPADb, ConcurrentTakesNeverShareAValue) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::vector<std::int64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto s = db.session();
        taken[t].push_back(novatrio::take_progressivo_invio(s));
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST_F(FatturaPADb, RefusedInvoiceTakesNoProgressive) {
  Inputs without_client;
  without_client.cliente.reset();
  DocumentoOnorario orphan = store(without_client);
  Inputs in;
  DocumentoOnorario d = store(in);
  auto s = db.session();
  EXPECT_THROW(fp::build_fatturapa_file(s, orphan, in.settings, fp::Progressivo::take),
               fp::FatturaElettronicaValidationError);
  // The download shows the next value and leaves it for the transmission.
  fp::FatturaPAFile shown = fp::build_fatturapa_file(s, d, in.settings, fp::Progressivo::peek);
  fp::FatturaPAFile sent = fp::build_fatturapa_file(s, d, in.settings, fp::Progressivo::take);
  EXPECT_EQ(shown.xml, sent.xml);
  EXPECT_EQ(sent.progressivo, "00001");
  EXPECT_EQ(sent.filename, "IT01234567890_00001.xml");
  EXPECT_EQ(texts(sent.xml, "//ProgressivoInvio"), Texts{"00001"});
  EXPECT_EQ(fp::build_fatturapa_file(s, d, in.settings, fp::Progressivo::take).filename, "IT01234567890_00002.xml");
  expect_valid_file(sent.xml, d);
}

// ---- the transmission by PEC ----

TEST(FatturaPAPec, SubjectTrimsBlanksThenSlashes) {
  const struct {
    std::optional<std::int64_t> numero, anno;
    const char* subject;
  } cases[] = {{12, 2025, "Fattura elettronica n. 12/2025"},
               {12, {}, "Fattura elettronica n. 12"},
               {{}, 2025, "Fattura elettronica n. /2025"},
               {{}, {}, "Fattura elettronica n. "}};
  for (const auto& c : cases) {
    DocumentoOnorario d;
    d.numero = c.numero;
    d.anno = c.anno;
    EXPECT_EQ(fp::pec_subject(d), c.subject);
  }
}

class FatturaPAInvio : public ::testing::Test {
 protected:
  apptest::AppFixture f;
  Inputs in;
  DocumentoOnorario documento;

  void SetUp() override {
    store_settings(f, in.settings);
    in.doc.persona_id = store_persona(f, *in.cliente);
    in.doc.id = 0;
    auto db = f.db();
    novatrio::documenti_onorari_table().insert(db, in.doc);
    db.commit();
    documento = in.doc;
  }

  // The PEC account on one server of the lab.
  void configure_pec(int port, const std::string& password) {
    novatrio::EmailSettings s;
    s.pec_smtp_host = "127.0.0.1";
    s.pec_smtp_port = port;
    s.pec_use_tls = true;
    s.pec_username = "mario";
    s.pec_password_encrypted = novatrio::encrypt_text(*f.app, password);
    s.pec_from_address = "studio@pec.test";
    auto db = f.db();
    novatrio::email_settings_table().insert(db, s);
    db.commit();
  }

  fp::PecOutcome send() {
    auto db = f.db();
    return fp::invia_fattura_pec(*f.app, db, documento, in.settings);
  }
  std::string next_progressivo() {
    auto db = f.db();
    return fp::generate_progressivo_invio(db, fp::Progressivo::peek);
  }
};

TEST_F(FatturaPAInvio, SendsTheFileNamedForTheExchangeSystem) {
  REQUIRE_LAB();
  configure_pec(lab.port("starttls"), "Segreto-1");
  std::string expected;
  {
    auto db = f.db();
    expected = fp::build_fatturapa_file(db, documento, in.settings, fp::Progressivo::peek).xml;
  }
  fp::PecOutcome out = send();
  ASSERT_EQ(out.kind, fp::PecOutcome::Kind::sent) << out.message;
  EXPECT_EQ(out.address, "sdi-intake@pec.test");
  EXPECT_EQ(out.numero, "12/2025");
  Json m = lab.only_message();
  EXPECT_TRUE(m["starttls"]);
  EXPECT_EQ(m["login"], "mario");
  EXPECT_EQ(m["mail_from"], "studio@pec.test");
  EXPECT_EQ(m["rcpt_tos"], Json::array({"sdi-intake@pec.test"}));
  EXPECT_EQ(m["subject"], "Fattura elettronica n. 12/2025");
  ASSERT_EQ(m["parts"].size(), 2u);
  EXPECT_EQ(smtp_lab::payload(m["parts"][0]),
            "In allegato la fattura elettronica in formato XML conforme al tracciato FatturaPA.\n\n"
            "Il messaggio è stato generato automaticamente da Novatrio.\n");
  EXPECT_EQ(m["parts"][1]["type"], "application/xml");
  EXPECT_EQ(m["parts"][1]["disposition"], "attachment");
  EXPECT_EQ(m["parts"][1]["filename"], "IT01234567890_00001.xml");
  std::string first = smtp_lab::payload(m["parts"][1]);
  EXPECT_EQ(first, expected);
  expect_valid_file(first, documento);

  // Sending again takes the next progressive, in the name and in the file.
  lab.clear();
  ASSERT_EQ(send().kind, fp::PecOutcome::Kind::sent);
  Json again = lab.only_message();
  EXPECT_EQ(again["parts"][1]["filename"], "IT01234567890_00002.xml");
  std::string second = smtp_lab::payload(again["parts"][1]);
  EXPECT_EQ(texts(second, "//ProgressivoInvio"), Texts{"00002"});
  std::string renumbered = first;
  renumbered.replace(first.find("<ProgressivoInvio>00001<"), 24, "<ProgressivoInvio>00002<");
  EXPECT_EQ(second, renumbered);
  EXPECT_EQ(next_progressivo(), "00003");
}

TEST_F(FatturaPAInvio, RefusedLoginIsASendFailure) {
  REQUIRE_LAB();
  configure_pec(lab.port("starttls"), "sbagliata");
  fp::PecOutcome out = send();
  EXPECT_EQ(out.kind, fp::PecOutcome::Kind::send_failed);
  EXPECT_EQ(out.message,
            "Il server di posta «127.0.0.1» ha rifiutato l'accesso: verifica nome utente e password nelle impostazioni.");
  EXPECT_EQ(out.detail, "Risposta del server: 535 5.7.8 Authentication credentials invalid");
  EXPECT_TRUE(lab.messages().empty());
  EXPECT_EQ(next_progressivo(), "00002");  // the value is not handed out again
}

TEST_F(FatturaPAInvio, OutcomesBeforeAnyDelivery) {
  using Kind = fp::PecOutcome::Kind;
  // Office data the transmission needs, in the page's order.
  ImpostazioniContabilita complete = in.settings;
  in.settings.cap.reset();
  in.settings.partita_iva = "";
  in.settings.pec_destinataria_sdi = "  ";
  fp::PecOutcome out = send();
  EXPECT_EQ(out.kind, Kind::missing_settings);
  EXPECT_EQ(out.missing, (std::vector<std::string>{"CAP", "Partita IVA", "PEC destinataria SdI"}));
  in.settings = complete;
  in.settings.pec_destinataria_sdi = "sdi@pec.test\r\nRCPT TO:<altro@pec.test>";
  out = send();
  EXPECT_EQ(out.kind, Kind::missing_settings);
  EXPECT_EQ(out.missing, std::vector<std::string>{"PEC destinataria SdI"});
  in.settings = complete;

  // A file that cannot be built: the check's message, no progressive used.
  documento.persona_id.reset();
  out = send();
  EXPECT_EQ(out.kind, Kind::build_failed);
  EXPECT_EQ(out.message, "La fattura non ha un cliente associato.");
  EXPECT_EQ(next_progressivo(), "00001");
  documento.persona_id = in.cliente->id;

  // The PEC account: none, incomplete, a password that cannot be read.
  out = send();
  EXPECT_EQ(out.kind, Kind::configuration_error);
  EXPECT_EQ(out.message,
            "Configurazione email non trovata nel database. Crea le impostazioni email prima di procedere.");
  configure_pec(25, "Segreto-1");
  auto db = f.db();
  auto s = *novatrio::first_email_settings(db);
  s.pec_username.reset();
  novatrio::email_settings_table().update(db, s);
  db.commit();
  out = send();
  EXPECT_EQ(out.kind, Kind::configuration_error);
  EXPECT_EQ(out.message,
            "Configurazione PEC incompleta o mancante. Configura i parametri PEC prima di inviare fatture allo SdI.");
  s.pec_username = "mario";
  s.pec_password_encrypted = novatrio::encrypt_text("ZYXWVUTSRQPONMLKJIHGFEDCBA987654", "Segreto-1");
  novatrio::email_settings_table().update(db, s);
  db.commit();
  out = send();
  EXPECT_EQ(out.kind, Kind::configuration_error);
  EXPECT_EQ(out.message, "Impossibile decifrare la password PEC. Verifica e salva nuovamente la configurazione PEC.");
  EXPECT_EQ(next_progressivo(), "00001");  // the account is checked before a progressive is taken
}

}  // namespace
