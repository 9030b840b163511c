#pragma once
// The builder's two halves. The checks take the required data first, then
// every value as the schema and the exchange system take it; what passes
// comes back cleaned (trimmed, upper-cased codes, ASCII quotes and dashes)
// and the writer turns it into the document.
#include <optional>
#include <string>
#include <string_view>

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
  std::string piva, cf;  // empty: not written
  Anagrafica anagrafica;
  Sede sede;
  std::string codice_destinatario;  // 7 characters, 0000000 without a code
  std::string pec;                  // empty: not written
};

struct Dati {
  Studio studio;
  Cliente cliente;
  std::string numero;                  // 12/2025
  std::string data;                    // YYYY-MM-DD
  std::optional<std::string> causale;  // at most 200 characters
};

// Throws FatturaElettronicaValidationError with the first refusal: the
// office's required data, the client's presence, the client's required
// data, then the values of the office, of the client and of the invoice.
Dati check_fatturapa(const DocumentoOnorario& documento, const std::optional<Persona>& cliente,
                     const ImpostazioniContabilita& settings, Date today);

// local@domain.tld in the plain form both address types of the schema take
// (and that SMTP and mail headers carry safely), at least `min_len` long.
bool is_plain_address(std::string_view s, std::size_t min_len = 1);

// The rate rule: the invoice's VAT rate when set and not zero, else the
// settings' default; nothing when that is not above zero or when VAT was
// switched off on a taxable amount (lines at 0.00 with a nature).
std::optional<Decimal> aliquota_iva(const DocumentoOnorario& documento, const ImpostazioniContabilita& settings);
// AliquotaRitenuta: the invoice's rate when set and not zero, else the default.
std::optional<Decimal> aliquota_ritenuta(const DocumentoOnorario& documento, const ImpostazioniContabilita& settings);
// DatiRitenuta is written when the invoice's withholding is above zero.
bool has_ritenuta(const DocumentoOnorario& documento);

// The document's bytes; throws std::invalid_argument on a progressive that
// the schema cannot hold.
std::string write_fatturapa(const Dati& dati, const DocumentoOnorario& documento,
                            const ImpostazioniContabilita& settings, const std::string& progressivo,
                            Date today);

}  // namespace novatrio::fatturapa::detail
