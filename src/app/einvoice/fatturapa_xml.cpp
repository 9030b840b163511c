// The document itself: checked data in, the file's bytes out, element by
// element in the schema's order.
#include <algorithm>
#include <pugixml.hpp>
#include <sstream>
#include <vector>

#include "app/einvoice/fatturapa.h"
#include "app/einvoice/fatturapa_detail.h"

namespace novatrio::fatturapa {

namespace {

using detail::Dati;
using pugi::xml_node;

constexpr const char* kNamespace = "http://ivaservizi.agenziaentrate.gov.it/docs/xsd/fatture/v1.2";
constexpr const char* kSchemaLocation =
    "http://www.fatturapa.gov.it/export/fatturazione/sdi/fatturapa/v1.2/Schema_del_file_xml_FatturaPA_versione_1.2.xsd";

xml_node node(xml_node parent, const char* name) { return parent.append_child(name); }

void leaf(xml_node parent, const char* name, const std::string& text) {
  xml_node n = parent.append_child(name);
  if (!text.empty()) n.text().set(text.c_str());
}

void id_fiscale(xml_node parent, const char* name, const std::string& codice, const std::string& paese = "IT") {
  xml_node id = node(parent, name);
  leaf(id, "IdPaese", paese);
  leaf(id, "IdCodice", codice);
}

void anagrafica(xml_node parent, const detail::Anagrafica& a) {
  xml_node n = node(parent, "Anagrafica");
  if (!a.denominazione.empty()) {
    leaf(n, "Denominazione", a.denominazione);
  } else {
    leaf(n, "Nome", a.nome);
    leaf(n, "Cognome", a.cognome);
  }
}

void sede(xml_node parent, const detail::Sede& s) {
  xml_node n = node(parent, "Sede");
  leaf(n, "Indirizzo", s.indirizzo);
  leaf(n, "CAP", s.cap);
  leaf(n, "Comune", s.comune);
  if (!s.provincia.empty()) leaf(n, "Provincia", s.provincia);
  leaf(n, "Nazione", s.nazione);
}

// To a public administration FPA12, to anyone else FPR12.
const char* formato(const Dati& dati) { return dati.cliente.pa ? "FPA12" : "FPR12"; }

bool valid_progressivo(const std::string& p) {
  if (p.empty() || p.size() > 10) return false;
  for (char c : p)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

void write_header(xml_node root, const Dati& dati, const std::string& progressivo) {
  if (!valid_progressivo(progressivo)) throw std::invalid_argument("ProgressivoInvio non valido: " + progressivo);
  xml_node header = node(root, "FatturaElettronicaHeader");
  xml_node trasmissione = node(header, "DatiTrasmissione");
  id_fiscale(trasmissione, "IdTrasmittente", dati.studio.id_codice);
  leaf(trasmissione, "ProgressivoInvio", progressivo);
  leaf(trasmissione, "FormatoTrasmissione", formato(dati));
  leaf(trasmissione, "CodiceDestinatario", dati.cliente.codice_destinatario);
  if (!dati.cliente.pec.empty()) leaf(trasmissione, "PECDestinatario", dati.cliente.pec);

  xml_node cedente = node(header, "CedentePrestatore");
  xml_node anagrafici = node(cedente, "DatiAnagrafici");
  id_fiscale(anagrafici, "IdFiscaleIVA", dati.studio.id_codice);
  if (!dati.studio.codice_fiscale.empty()) leaf(anagrafici, "CodiceFiscale", dati.studio.codice_fiscale);
  anagrafica(anagrafici, dati.studio.anagrafica);
  leaf(anagrafici, "RegimeFiscale", dati.importi.regime == RegimeFiscale::forfettario ? "RF19" : "RF01");
  sede(cedente, dati.studio.sede);
  if (!dati.studio.telefono.empty() || !dati.studio.email.empty()) {
    xml_node contatti = node(cedente, "Contatti");
    if (!dati.studio.telefono.empty()) leaf(contatti, "Telefono", dati.studio.telefono);
    if (!dati.studio.email.empty()) leaf(contatti, "Email", dati.studio.email);
  }

  xml_node cessionario = node(header, "CessionarioCommittente");
  xml_node dati_cliente = node(cessionario, "DatiAnagrafici");
  if (!dati.cliente.piva.empty()) id_fiscale(dati_cliente, "IdFiscaleIVA", dati.cliente.piva, dati.cliente.id_paese);
  if (!dati.cliente.cf.empty()) leaf(dati_cliente, "CodiceFiscale", dati.cliente.cf);
  anagrafica(dati_cliente, dati.cliente.anagrafica);
  sede(cessionario, dati.cliente.sede);
}

// A credit note names the invoice it cancels.
void write_fatture_collegate(xml_node generali, const Dati& dati) {
  if (!dati.collegata) return;
  xml_node collegata = node(generali, "DatiFattureCollegate");
  leaf(collegata, "IdDocumento", dati.collegata->id_documento);
  leaf(collegata, "Data", dati.collegata->data);
}

void write_dati_generali(xml_node body, const Dati& dati, const DocumentoOnorario& d,
                         const ImpostazioniContabilita& settings) {
  xml_node generali = node(body, "DatiGenerali");
  xml_node documento = node(generali, "DatiGeneraliDocumento");
  leaf(documento, "TipoDocumento", dati.tipo_documento);
  leaf(documento, "Divisa", "EUR");
  leaf(documento, "Data", dati.data);
  leaf(documento, "Numero", dati.numero);
  if (dati.importi.ritenuta) {
    xml_node ritenuta = node(documento, "DatiRitenuta");
    leaf(ritenuta, "TipoRitenuta", "RT02");
    leaf(ritenuta, "ImportoRitenuta", format_decimal(d.ritenuta));
    leaf(ritenuta, "AliquotaRitenuta", format_decimal(detail::aliquota_ritenuta(d, settings)));
    leaf(ritenuta, "CausalePagamento", "A");
  }
  if (stamp_duty(d) != StampDuty::none) {
    xml_node dati_bollo = node(documento, "DatiBollo");
    leaf(dati_bollo, "BolloVirtuale", "SI");
    leaf(dati_bollo, "ImportoBollo", format_decimal(d.imposta_bollo));
  }
  if (dati.causale) leaf(documento, "Causale", *dati.causale);
  write_fatture_collegate(generali, dati);
}

// The tender's and the project's codes, in the order data after the
// document's general data. The order number the schema requires is not
// kept: the code itself stands for it.
void write_dati_ordine(xml_node body, const Dati& dati) {
  if (dati.cig.empty() && dati.cup.empty()) return;
  xml_node generali = body.child("DatiGenerali");
  xml_node ordine = generali.insert_child_after("DatiOrdineAcquisto", generali.child("DatiGeneraliDocumento"));
  leaf(ordine, "IdDocumento", dati.cig.empty() ? dati.cup : dati.cig);
  if (!dati.cup.empty()) leaf(ordine, "CodiceCUP", dati.cup);
  if (!dati.cig.empty()) leaf(ordine, "CodiceCIG", dati.cig);
}

void write_beni_servizi(xml_node body, const detail::Importi& importi) {
  xml_node beni = node(body, "DatiBeniServizi");
  int numero = 0;
  for (const detail::Linea& l : importi.linee) {
    xml_node n = node(beni, "DettaglioLinee");
    leaf(n, "NumeroLinea", std::to_string(++numero));
    leaf(n, "Descrizione", l.descrizione);
    leaf(n, "Quantita", "1.00");
    leaf(n, "PrezzoUnitario", format_decimal(l.importo));
    leaf(n, "PrezzoTotale", format_decimal(l.importo));
    leaf(n, "AliquotaIVA", l.aliquota);
    if (l.ritenuta) leaf(n, "Ritenuta", "SI");
    if (!l.natura.empty()) leaf(n, "Natura", l.natura);
  }
  for (const detail::Riepilogo& g : importi.riepiloghi) {
    xml_node n = node(beni, "DatiRiepilogo");
    leaf(n, "AliquotaIVA", g.aliquota);
    if (!g.natura.empty()) leaf(n, "Natura", g.natura);
    leaf(n, "ImponibileImporto", format_decimal(g.imponibile));
    leaf(n, "Imposta", format_decimal(g.imposta));
    // Split payment concerns the VAT: a summary without any stays immediate.
    leaf(n, "EsigibilitaIVA", importi.scissione && g.natura.empty() ? "S" : "I");
    if (!g.riferimento_normativo.empty()) leaf(n, "RiferimentoNormativo", g.riferimento_normativo);
  }
}

void write_pagamento(xml_node body, const DocumentoOnorario& d, Date today) {
  xml_node pagamento = node(body, "DatiPagamento");
  leaf(pagamento, "CondizioniPagamento", "TP02");
  xml_node dettaglio = node(pagamento, "DettaglioPagamento");
  leaf(dettaglio, "ModalitaPagamento", modalita_pagamento(d.metodo_pagamento));
  if (d.data_incasso) leaf(dettaglio, "DataScadenzaPagamento", format_date(d.data_incasso, today));
  leaf(dettaglio, "ImportoPagamento", format_decimal(d.totale));
}

}  // namespace

namespace detail {

std::string write_fatturapa(const Dati& dati, const DocumentoOnorario& d, const ImpostazioniContabilita& settings,
                            const std::string& progressivo, Date today) {
  pugi::xml_document doc;
  xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("UTF-8");
  xml_node root = doc.append_child("p:FatturaElettronica");
  root.append_attribute("versione").set_value(formato(dati));
  root.append_attribute("xmlns:ds").set_value("http://www.w3.org/2000/09/xmldsig#");
  root.append_attribute("xmlns:p").set_value(kNamespace);
  root.append_attribute("xmlns:xsi").set_value("http://www.w3.org/2001/XMLSchema-instance");
  root.append_attribute("xsi:schemaLocation").set_value((std::string(kNamespace) + " " + kSchemaLocation).c_str());
  write_header(root, dati, progressivo);
  xml_node body = node(root, "FatturaElettronicaBody");
  write_dati_generali(body, dati, d, settings);
  write_dati_ordine(body, dati);
  write_beni_servizi(body, dati.importi);
  write_pagamento(body, d, today);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out.str();
}

}  // namespace detail

}  // namespace novatrio::fatturapa
