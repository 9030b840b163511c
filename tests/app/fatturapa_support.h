#pragma once
// What the electronic-invoice tests share: validation against the official
// schema, reading a file by XPath, and an ordinary office with its client
// and an invoice of 1000.00.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <string>
#include <vector>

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
