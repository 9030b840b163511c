#pragma once
// The builder's two halves. The checks take the required data first, then
// every value as the schema and the exchange system take it; what passes
// comes back cleaned (trimmed, upper-cased codes, ASCII quotes and dashes)
// and the writer turns it into the document.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounting/models_contabilita.h"
#include "app/registry/models_registry.h"
#include "app/einvoice/fatturapa.h"

namespace novatrio::fatturapa::detail {

// Denominazione alone, or Nome and Cognome.
struct Anagrafica {
  std::string denominazione, nome, cognome;
};

struct Sede {
  std::string indirizzo, cap, comune, provincia, nazione;
};

struct Studio {
  std::string id_codice;       // the VAT number, 11 digits
  std::string codice_fiscale;  // empty: not written (none, or equal to the VAT number)
  Anagrafica anagrafica;
  Sede sede;
  std::string telefono, email;  // empty: not written
};

struct Cliente {
  std::string id_paese = "IT";  // the country of the VAT identifier
  std::string piva, cf;         // empty: not written
  Anagrafica anagrafica;
  Sede sede;                    // provincia empty: not written
  // 7 characters (0000000 without a code, XXXXXXX abroad), or a public
  // office's 6.
  std::string codice_destinatario;
  std::string pec;  // empty: not written
  bool pa = false;  // a public administration: the format FPA12
};

// The figures of the file, as the writer puts them down.
struct Linea {
  const char* descrizione;
  Decimal importo;
  std::string aliquota;  // "22.00", "0.00"
  std::string natura;    // empty on taxed lines
  bool ritenuta;         // subject to the withholding
};
// One summary per rate and nature, in the order the lines first show them.
struct Riepilogo {
  std::string aliquota, natura;
  Decimal imponibile, imposta;
  std::string riferimento_normativo;  // empty: not written
};
struct Importi {
  RegimeFiscale regime = RegimeFiscale::ordinario;
  std::vector<Linea> linee;
  std::vector<Riepilogo> riepiloghi;
  bool ritenuta = false;   // DatiRitenuta is written
  bool scissione = false;  // split payment: the VAT is not part of the amount paid
};

// The lines: the four amounts above zero, then the stamp duty when it is
// charged to the client; under the flat-rate regime all at 0.00 with the
// nature N2.2, the stamp duty at N1.
Importi importi(const DocumentoOnorario& documento, const ImpostazioniContabilita& settings);
// The file's own arithmetic against the stored invoice: each summary's tax
// is its taxable amount at its rate, and the amount due the file states
// (taxable amounts, tax unless split, less the withholding) is the
// invoice's total. Throws FatturaElettronicaValidationError naming the
// difference.
void check_importi(const Importi& importi, const DocumentoOnorario& documento);

// The invoice a credit note cancels, as DatiFattureCollegate names it.
struct FatturaCollegata {
  std::string id_documento;  // its Numero in its own file: 12/2025
  std::string data;          // YYYY-MM-DD
};

struct Dati {
  const char* tipo_documento = "TD01";  // TD04 for a credit note
  std::optional<FatturaCollegata> collegata;
  Importi importi;
  Studio studio;
  Cliente cliente;
  std::string numero;                  // 12/2025
  std::string data;                    // YYYY-MM-DD
  std::optional<std::string> causale;  // at most 200 characters
  std::string cig, cup;                // the tender's and the project's codes; empty: not written
};

// Throws FatturaElettronicaValidationError with the first refusal: the
// office's required data, the client's presence, the client's required
// data, then the values of the office, of the client and of the invoice.
Dati check_fatturapa(const DocumentoOnorario& documento, const std::optional<Persona>& cliente,
                     const ImpostazioniContabilita& settings, Date today,
                     const DocumentoOnorario* fattura_collegata = nullptr);

// The Numero a document's file carries: 12/2025, the id for a missing number.
std::string numero_file(const DocumentoOnorario& documento);
// A credit note's kind (TD04) and the invoice it names, onto `out`; an
// invoice is TD01. Throws FatturaElettronicaValidationError for a credit
// note without its invoice.
void check_collegata(const DocumentoOnorario& documento, const DocumentoOnorario* fattura, Date today, Dati& out);

// local@domain.tld in the plain form both address types of the schema take
// (and that SMTP and mail headers carry safely), at least `min_len` long.
bool is_plain_address(std::string_view s, std::size_t min_len = 1);

// The rate rule: the invoice's VAT rate when set and not zero, else the
// settings' default; nothing under the flat-rate regime, when that is not
// above zero or when VAT was switched off on a taxable amount (lines at
// 0.00 with a nature).
std::optional<Decimal> aliquota_iva(const DocumentoOnorario& documento, const ImpostazioniContabilita& settings);
// AliquotaRitenuta: the invoice's rate when set and not zero, else the default.
std::optional<Decimal> aliquota_ritenuta(const DocumentoOnorario& documento, const ImpostazioniContabilita& settings);
// The invoice's withholding is above zero (DatiRitenuta, in the ordinary regime).
bool has_ritenuta(const DocumentoOnorario& documento);

// The document's bytes; throws std::invalid_argument on a progressive that
// the schema cannot hold.
std::string write_fatturapa(const Dati& dati, const DocumentoOnorario& documento,
                            const ImpostazioniContabilita& settings, const std::string& progressivo,
                            Date today);

}  // namespace novatrio::fatturapa::detail
