#pragma once
// The FatturaPA builder: an invoice or a credit note, its client and the
// office's settings become the electronic invoice (format FPR12) that the
// exchange system accepts, with the checks that refuse what it would not.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/accounting/models_contabilita.h"
#include "app/registry/models_registry.h"
#include "platform/sql/db.h"

namespace novatrio::fatturapa {

// The failure of building a file; its message is shown to the user.
class FatturaElettronicaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Whose data refuse the file: where the user goes to correct them.
enum class Subject { studio, cliente, fattura };
// Data missing or not fit for the file.
class FatturaElettronicaValidationError : public FatturaElettronicaError {
 public:
  explicit FatturaElettronicaValidationError(const std::string& message, Subject subject = Subject::fattura)
      : FatturaElettronicaError(message), subject_(subject) {}
  Subject subject() const { return subject_; }

 private:
  Subject subject_;
};

// The stamp duty the invoice carries (its imposta_bollo): none, paid by the
// office (the file declares it), or charged to the client (also a line at
// nature N1, part of the amount due).
enum class StampDuty { none, paid_by_office, charged_to_client };
StampDuty stamp_duty(const DocumentoOnorario& documento);

struct BuildOptions {
  std::string progressivo = "00001";  // ProgressivoInvio, up to 10 letters or digits
  std::optional<Date> today;  // the date of an undated invoice; unset: the local day
  // The invoice a credit note cancels (its documento_origine_id), named in
  // DatiFattureCollegate; a credit note without it is refused.
  const DocumentoOnorario* fattura_collegata = nullptr;
};

// Two decimals, point separator, half to even; empty is 0.00.
std::string format_decimal(const std::optional<Decimal>& value);
// YYYY-MM-DD; an empty date is `today`.
std::string format_date(const std::optional<Date>& date, Date today);
// ModalitaPagamento from the free payment text (MP05 when nothing matches).
const char* modalita_pagamento(const std::optional<std::string>& metodo);

// The file as UTF-8 bytes. Throws FatturaElettronicaValidationError for
// missing or unfit data (its message as is) and FatturaElettronicaError for
// anything else ("Errore nella generazione XML: ...").
std::string create_fatturapa_xml(const DocumentoOnorario& documento, const std::optional<Persona>& cliente,
                                 const ImpostazioniContabilita& settings, const BuildOptions& options = {});

// Why no file can be built for the invoice: the refusal the builder would
// throw (the same checks, run without building), or nothing when it can.
// The pages disable their buttons with it.
struct Refusal {
  std::string message;
  Subject subject;
};
std::optional<Refusal> fatturapa_refusal(const DocumentoOnorario& documento, const std::optional<Persona>& cliente,
                                         const ImpostazioniContabilita& settings,
                                         const DocumentoOnorario* fattura_collegata = nullptr);

// The counter value in base 36 (digits, upper-case letters), padded to five
// characters; a value past ZZZZZ fits no file name and throws
// FatturaElettronicaError.
std::string format_progressivo(std::int64_t value);
// Whether the file built for sending consumes its progressive.
enum class Progressivo { peek, take };
// `take` commits the counter at once (see take_progressivo_invio).
std::string generate_progressivo_invio(platform::sql::Session& db, Progressivo mode);

// The exchange system's name of a transmitted file:
// IT01234567890_0000A.xml from the office's code and the progressive.
std::string sdi_filename(std::string_view id_codice, std::string_view progressivo);
// The name of the downloaded file: IT_01234567890_FPR_12-2025.xml.
std::string xml_download_filename(const DocumentoOnorario& documento, const ImpostazioniContabilita& settings,
                                  Date today);

struct FatturaPAFile {
  std::string xml;
  std::string progressivo;
  std::string filename;  // sdi_filename of the file
};
// The invoice `documento` cancels when it is a credit note, read from the
// database; nothing for an invoice, or when it names none.
std::optional<DocumentoOnorario> fattura_collegata(platform::sql::Session& db, const DocumentoOnorario& documento);

// Reads the invoice's client (and a credit note's invoice), runs the checks, then takes (or only reads)
// the progressive and builds: a refused invoice consumes nothing. Throws
// like create_fatturapa_xml.
FatturaPAFile build_fatturapa_file(platform::sql::Session& db, const DocumentoOnorario& documento,
                                   const ImpostazioniContabilita& settings, Progressivo mode);

}  // namespace novatrio::fatturapa
