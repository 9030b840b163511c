#pragma once
// What the electronic-invoice tests share: validation against the official
// schema, reading a file by XPath, and an ordinary office with its client
// and an invoice of 1000.00, stored as the tests set them up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/accounting/models_contabilita.h"
#include "app/registry/models_registry.h"
#include "app/accounting/fee_calc.h"
#include "contabilita_support.h"
#include "testkit.h"

namespace fatturapa_test {

namespace fs = std::filesystem;
using contabilita_test::D;
using novatrio::DocumentoOnorario;
using novatrio::ImpostazioniContabilita;
using novatrio::Persona;
using platform::util::Date;
using Texts = std::vector<std::string>;

// ---- the official schema ----

inline fs::path schema_file() {
  return testkit::fixtures_dir() / "fatturapa" / "Schema_del_file_xml_FatturaPA_versione_1.2.1a.xsd";
}
inline bool have_schema() { return fs::exists(schema_file()); }

// xmllint's report on `xml`; empty when the file is valid.
inline std::string schema_errors(const std::string& xml) {
  static testkit::TempDir dir;
  static int counter = 0;
  fs::path file = dir.path() / ("fattura-" + std::to_string(counter++) + ".xml");
  std::ofstream(file, std::ios::binary) << xml;
  std::string cmd = "xmllint --nonet --noout --schema '" + schema_file().string() + "' '" + file.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "xmllint could not be started";
  std::string out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return pclose(p) == 0 ? "" : out;
}

// Nothing to check against without the fixture (FixtureSchemaIsPresent
// reports that as skipped).
inline void expect_schema_valid(const std::string& xml) {
  if (!have_schema()) return;
  EXPECT_EQ(schema_errors(xml), "") << xml;
}

// The texts of the nodes `xpath` selects, in document order.
inline Texts texts(const std::string& xml, const std::string& xpath) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  Texts out;
  for (const auto& n : doc.select_nodes(xpath.c_str())) out.emplace_back(n.node().child_value());
  return out;
}

inline Texts repeat(const std::string& text, int n) { return Texts(n, text); }

// ---- the rules beyond the schema ----

// What the exchange system and the stored document ask of a file beyond
// its schema: a nature exactly where the rate is 0.00; each summary the sum
// of the lines at its rate and nature, its tax that sum at its rate; the
// amount due the summaries give (tax aside under split payment, less the
// withholding) equal to the file's ImportoPagamento and to the stored
// total; the lines, the withholding and the stamp duty those of the
// document; under the flat-rate regime (RF19) no VAT and no withholding,
// every nature N2.2 (N1 for the stamp duty), the law named on its summary.
inline void expect_consistent(const std::string& xml, const DocumentoOnorario& d) {
  using platform::money::Decimal;
  using novatrio::fee_calc::round_amount;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  auto amount = [&](pugi::xml_node n, const char* child) {
    auto v = Decimal::parse(n.child(child).child_value());
    EXPECT_TRUE(v) << child << " in\n" << xml;
    return v.value_or(Decimal(0));
  };
  auto money = [](const Decimal& v) { return v.to_fixed(2); };
  auto stored = [&](const std::optional<Decimal>& v) { return money(v.value_or(Decimal(0))); };
  const bool flat = texts(xml, "//RegimeFiscale") == Texts{"RF19"};

  struct Group {
    std::string aliquota, natura;
    Decimal imponibile;
  };
  std::vector<Group> groups;
  Decimal lines_without_stamp(0);
  for (const auto& x : doc.select_nodes("//DettaglioLinee")) {
    const pugi::xml_node l = x.node();
    const std::string aliquota = l.child_value("AliquotaIVA"), natura = l.child_value("Natura");
    const bool stamp = std::string(l.child_value("Descrizione")) == "Imposta di bollo";
    EXPECT_EQ(natura.empty(), aliquota != "0.00") << "line " << l.child_value("NumeroLinea") << "\n" << xml;
    if (flat) {
      EXPECT_EQ(natura, stamp ? "N1" : "N2.2") << xml;
    }
    const Decimal total = amount(l, "PrezzoTotale");
    EXPECT_EQ(money(round_amount(amount(l, "PrezzoUnitario") * amount(l, "Quantita"))), money(total)) << xml;
    if (!stamp) lines_without_stamp += total;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.aliquota == aliquota && g.natura == natura; });
    if (it == groups.end()) groups.push_back({aliquota, natura, total});
    else it->imponibile += total;
  }
  EXPECT_EQ(money(lines_without_stamp), stored(d.subtotale)) << xml;

  Decimal due(0), vat(0);
  std::size_t summaries = 0;
  for (const auto& x : doc.select_nodes("//DatiRiepilogo")) {
    const pugi::xml_node r = x.node();
    ++summaries;
    const std::string aliquota = r.child_value("AliquotaIVA"), natura = r.child_value("Natura");
    EXPECT_EQ(natura.empty(), aliquota != "0.00") << xml;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.aliquota == aliquota && g.natura == natura; });
    if (it == groups.end()) {
      ADD_FAILURE() << "a summary without lines: " << aliquota << " " << natura << "\n" << xml;
      continue;
    }
    const Decimal imponibile = amount(r, "ImponibileImporto"), imposta = amount(r, "Imposta");
    EXPECT_EQ(money(imponibile), money(it->imponibile)) << aliquota << " " << natura << "\n" << xml;
    EXPECT_EQ(money(imposta), money(round_amount(imponibile * amount(r, "AliquotaIVA") / Decimal(100)))) << xml;
    if (natura == "N2.2") {
      EXPECT_NE(std::string(r.child_value("RiferimentoNormativo")), "") << xml;
    }
    vat += imposta;
    due += imponibile;
    if (std::string(r.child_value("EsigibilitaIVA")) != "S") due += imposta;
  }
  EXPECT_EQ(summaries, groups.size()) << xml;
  EXPECT_EQ(money(vat), stored(d.iva)) << xml;

  const pugi::xml_node ritenuta = doc.select_node("//DatiRitenuta").node();
  if (flat) {
    EXPECT_FALSE(ritenuta) << xml;
  }
  if (ritenuta) {
    EXPECT_EQ(money(amount(ritenuta, "ImportoRitenuta")), stored(d.ritenuta)) << xml;
    due -= amount(ritenuta, "ImportoRitenuta");
  } else {
    EXPECT_EQ(stored(d.ritenuta), "0.00") << xml;
  }
  const pugi::xml_node bollo = doc.select_node("//DatiBollo").node();
  EXPECT_EQ(bollo ? money(amount(bollo, "ImportoBollo")) : std::string("0.00"), stored(d.imposta_bollo)) << xml;

  const Texts pagamento = texts(xml, "//DettaglioPagamento/ImportoPagamento");
  EXPECT_EQ(pagamento, Texts{money(due)}) << xml;
  EXPECT_EQ(pagamento, Texts{stored(d.totale)}) << xml;
}

// Who the file goes to, by the exchange system's rules: FPA12 to a public
// office's code of 6 and FPR12 to one of 7, the root's version the format; a
// PEC address only beside 0000000; a client abroad (its address's country
// not IT) by XXXXXXX, with that country in IdPaese, a foreign identifier, the
// postcode of zeros, no province and no Italian tax code; an Italian one by
// its 11-digit VAT number or its tax code. The tender's and project's codes
// are the stored invoice's; split payment marks only summaries with VAT.
inline void expect_addressed(const std::string& xml, const DocumentoOnorario& d) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  auto one = [&](const std::string& xpath) {
    const Texts t = texts(xml, xpath);
    EXPECT_LE(t.size(), 1u) << xpath << "\n" << xml;
    return t.empty() ? std::string() : t.front();
  };
  auto alnum = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
  };
  auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string formato = one("//FormatoTrasmissione"), codice = one("//CodiceDestinatario");
  EXPECT_EQ(std::string(doc.document_element().attribute("versione").value()), formato) << xml;
  EXPECT_TRUE(alnum(codice)) << xml;
  if (formato == "FPA12") {
    EXPECT_EQ(codice.size(), 6u) << xml;
  } else {
    EXPECT_EQ(formato, "FPR12") << xml;
    EXPECT_EQ(codice.size(), 7u) << xml;
  }
  if (!one("//PECDestinatario").empty()) {
    EXPECT_EQ(codice, "0000000") << xml;
  }
  const std::string base = "//CessionarioCommittente/";
  const std::string nazione = one(base + "Sede/Nazione"), paese = one(base + "DatiAnagrafici/IdFiscaleIVA/IdPaese");
  const std::string id_codice = one(base + "DatiAnagrafici/IdFiscaleIVA/IdCodice"), cap = one(base + "Sede/CAP");
  if (nazione != "IT") {
    EXPECT_EQ(paese, nazione) << xml;
    EXPECT_EQ(codice, "XXXXXXX") << xml;
    EXPECT_EQ(formato, "FPR12") << xml;
    EXPECT_TRUE(!id_codice.empty() && id_codice.size() <= 28 && alnum(id_codice)) << xml;
    EXPECT_EQ(cap, "00000") << xml;
    EXPECT_EQ(texts(xml, base + "Sede/Provincia"), Texts{}) << xml;
    EXPECT_EQ(texts(xml, base + "DatiAnagrafici/CodiceFiscale"), Texts{}) << xml;
  } else {
    EXPECT_NE(codice, "XXXXXXX") << xml;
    if (!paese.empty()) {
      EXPECT_EQ(paese, "IT") << xml;
      EXPECT_TRUE(id_codice.size() == 11 && digits(id_codice)) << xml;
    } else {
      EXPECT_NE(one(base + "DatiAnagrafici/CodiceFiscale"), "") << xml;
    }
    EXPECT_TRUE(cap.size() == 5 && digits(cap)) << xml;
    EXPECT_EQ(one(base + "Sede/Provincia").size(), 2u) << xml;
  }
  auto stored = [](const std::optional<std::string>& v) { return v && !v->empty() ? Texts{*v} : Texts{}; };
  EXPECT_EQ(texts(xml, "//DatiOrdineAcquisto/CodiceCIG"), stored(d.fe_cig)) << xml;
  EXPECT_EQ(texts(xml, "//DatiOrdineAcquisto/CodiceCUP"), stored(d.fe_cup)) << xml;
  for (const auto& x : doc.select_nodes("//DatiRiepilogo[EsigibilitaIVA='S']")) {
    EXPECT_TRUE(d.split_payment) << xml;
    EXPECT_EQ(std::string(x.node().child_value("Natura")), "") << xml;
  }
}

// The document's kind and its link: an invoice is TD01 and names no
// other; a credit note is TD04 and names, in one DatiFattureCollegate, the
// stored invoice `fattura` it cancels (its documento_origine_id), by the
// number and date that invoice's own file carries. Every amount is
// positive or zero: a credit note states its figures as the invoice does.
inline void expect_linked(const std::string& xml, const DocumentoOnorario& d, const DocumentoOnorario* fattura) {
  using platform::money::Decimal;
  const bool nota = d.tipo == novatrio::documento_tipo::nota_credito;
  EXPECT_EQ(texts(xml, "//DatiGeneraliDocumento/TipoDocumento"), Texts{nota ? "TD04" : "TD01"}) << xml;
  if (!nota) {
    EXPECT_EQ(texts(xml, "//DatiFattureCollegate/IdDocumento"), Texts{}) << xml;
  } else if (!fattura) {
    ADD_FAILURE() << "a credit note checked without the invoice it names\n" << xml;
  } else {
    EXPECT_EQ(fattura->tipo, novatrio::documento_tipo::fattura);
    EXPECT_EQ(d.documento_origine_id, std::optional<std::int64_t>(fattura->id));
    ASSERT_TRUE(fattura->numero && fattura->anno && fattura->data_documento);
    EXPECT_EQ(texts(xml, "//DatiGenerali/DatiFattureCollegate/IdDocumento"),
              Texts{std::to_string(*fattura->numero) + "/" + std::to_string(*fattura->anno)})
        << xml;
    EXPECT_EQ(texts(xml, "//DatiGenerali/DatiFattureCollegate/Data"),
              Texts{platform::util::to_iso(*fattura->data_documento)})
        << xml;
  }
  for (const char* path : {"//PrezzoUnitario", "//PrezzoTotale", "//ImponibileImporto", "//Imposta",
                           "//ImportoPagamento", "//ImportoRitenuta", "//ImportoBollo"})
    for (const auto& text : texts(xml, path)) {
      auto v = Decimal::parse(text);
      EXPECT_TRUE(v && v->sign() >= 0) << path << " " << text << "\n" << xml;
    }
}

// Every file a test makes: valid against the schema and by the rules; a
// credit note's with the stored invoice it names.
inline void expect_valid_file(const std::string& xml, const DocumentoOnorario& d,
                              const DocumentoOnorario* fattura = nullptr) {
  expect_schema_valid(xml);
  expect_consistent(xml, d);
  expect_addressed(xml, d);
  expect_linked(xml, d, fattura);
}

// ---- posting the pages ----

// A public office as the person form saves it: the tribunal's office code.
inline const testkit::Fields kTribunale = {{"classificazione", "giuridica"},
                                           {"natura", "pa"},
                                           {"denominazione", "Ministero della Giustizia - Tribunale di Roma"},
                                           {"cf", "80184430587"},
                                           {"indirizzo", "Piazzale Clodio 1"},
                                           {"cap", "00195"},
                                           {"citta", "Roma"},
                                           {"provincia", "RM"},
                                           {"fatt_cuu", "ufabcd"}};

// `form` with `changes` in place of its fields of the same name.
inline testkit::Fields with(testkit::Fields form, const testkit::Fields& changes) {
  for (const auto& [k, v] : changes) {
    std::erase_if(form, [&](const auto& kv) { return kv.first == k; });
    form.emplace_back(k, v);
  }
  return form;
}

// The id in the 303 to a detail page under `base`; 0 (and a failure) otherwise.
inline std::int64_t saved_id(const testkit::Reply& r, const std::string& base) {
  EXPECT_EQ(r.status, 303) << r.body.substr(0, 3000);
  std::smatch m;
  std::string loc = r.header("location").value_or("");
  if (!std::regex_search(loc, m, std::regex(base + "/(\\d+)"))) return 0;
  return std::stoll(m[1]);
}

// The form «Emetti nota di credito» opens from invoice `fattura_id`, with
// what its page prefills (the whole invoice, the next number), with `changes`.
inline testkit::Fields credit_note_form(testkit::Client& c, std::int64_t fattura_id,
                                        const testkit::Fields& changes = {}) {
  auto page = c.get("/contabilita/fatture/" + std::to_string(fattura_id) + "/nota_credito");
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 3000);
  testkit::Fields form;
  for (const char* name : {"numero", "anno", "data_documento", "compenso_netto", "spese"})
    form.emplace_back(name, contabilita_test::input_value(page.body, name));
  form.emplace_back("descrizione", "Storno");
  return with(form, changes);
}

// ---- the inputs: an ordinary office, a natural person, 1000.00 of fee ----

inline ImpostazioniContabilita office() {
  ImpostazioniContabilita s;
  s.regime_fiscale = "ordinario";
  s.rimborso_forfetario_percentuale_default = D("15.00");
  s.cassa_forense_percentuale_default = D("4.00");
  s.iva_percentuale_default = D("22.00");
  s.ritenuta_acconto_percentuale_default = D("20.00");
  s.denominazione = "Studio Legale Bianchi";
  s.indirizzo = "Via Roma 1";
  s.cap = "00100";
  s.citta = "Roma";
  s.provincia = "RM";
  s.nazione = "IT";
  s.codice_fiscale = "BNCLRA70A41H501X";
  s.partita_iva = "01234567890";
  s.pec_destinataria_sdi = "sdi-intake@pec.test";
  return s;
}

inline Persona client() {
  Persona p;
  p.cognome = "Rossi";
  p.nome = "Mario";
  p.cf = "RSSMRA80A01H501U";
  p.indirizzo = "Via Milano 2";
  p.cap = "20100";
  p.citta = "Milano";
  p.provincia = "MI";
  return p;
}

// Stores `s` as the office's settings, over the row the app keeps: `s`
// takes that row's id and times.
inline void store_settings(apptest::AppFixture& f, ImpostazioniContabilita& s) {
  auto db = f.db();
  const ImpostazioniContabilita stored = novatrio::get_or_create_impostazioni(*f.app, db);
  s.id = stored.id;
  s.created_at = stored.created_at;
  s.updated_at = stored.updated_at;
  novatrio::contabilita_impostazioni_table().update(db, s);
  db.commit();
}

// Stores `p`, which takes its id.
inline std::int64_t store_persona(apptest::AppFixture& f, Persona& p) {
  auto db = f.db();
  novatrio::persone_table().insert(db, p);
  db.commit();
  return p.id;
}

// A signed-in user of an app whose accounting settings are `settings`, an
// ordinary office: SetUp stores them, save_settings() again after a change.
class OfficeTest : public ::testing::Test {
 protected:
  apptest::AppFixture f;
  testkit::Client c = f.signed_in();
  ImpostazioniContabilita settings = office();

  void SetUp() override { save_settings(); }
  void save_settings() { store_settings(f, settings); }

  DocumentoOnorario stored(std::int64_t id) {
    auto db = f.db();
    return *novatrio::documenti_onorari_table().get(db, id);
  }
};

// The amounts as the invoice form stores them, with the stamp duty the
// settings apply.
inline void compute(DocumentoOnorario& d, const ImpostazioniContabilita& s, const char* netto,
                    const char* spese = "0") {
  novatrio::fee_calc::CalcOptions o;
  o.split_payment = d.split_payment;
  o.iva_percent = d.iva_percentuale;
  novatrio::documenti::set_amounts(
      d, novatrio::fee_calc::_calc_from_compenso_netto(D(netto), D(spese), s, s.regime(), o), s);
}

inline DocumentoOnorario invoice(const ImpostazioniContabilita& s) {
  DocumentoOnorario d;
  d.id = 123;
  d.tipo = novatrio::documento_tipo::fattura;
  d.stato = novatrio::documento_stato::bozza;
  d.numero = 12;
  d.anno = 2025;
  d.data_documento = Date(2025, 3, 10);
  d.descrizione = "Assistenza stragiudiziale";
  d.metodo_pagamento = "Bonifico bancario";
  d.rimborso_forfetario_percentuale = D("15.00");
  d.cassa_percentuale = D("4.00");
  d.iva_percentuale = D("22.00");
  d.ritenuta_percentuale = D("20.00");
  compute(d, s, "1000.00");
  return d;
}

}  // namespace fatturapa_test
