#pragma once
// Sending an invoice's electronic file by PEC to the exchange system's
// intake address, and the outcome the invoice page reports.
#include <optional>
#include <string>
#include <vector>

#include "app/accounting/models_contabilita.h"
#include "app/mail/email_service.h"
#include "app/einvoice/fatturapa.h"
#include "platform/sql/db.h"

namespace novatrio {

struct App;

namespace fatturapa {

// The PEC delivery of electronic invoices through the PEC account of the
// mail settings. Throws EmailConfigurationError when the settings are
// missing, incomplete or their password cannot be decrypted, and
// EmailSendError (the cause in Italian) when the delivery fails.
void send_pec_email(const App& app, platform::sql::Session& db, const std::string& to_address,
                    const std::string& subject, const std::string& body,
                    const std::vector<email_service::Attachment>& attachments);

// Why the PEC account cannot send yet: the message send_pec_email would
// throw as EmailConfigurationError; nothing when it is ready.
std::optional<std::string> pec_account_problem(const App& app, platform::sql::Session& db);

// "Fattura elettronica n. 12/2025"; without a year "Fattura elettronica n. 12".
std::string pec_subject(const DocumentoOnorario& documento);
extern const char* const kPecBody;

struct PecOutcome {
  enum class Kind {
    sent,                 // `address` and `numero` for the message
    missing_settings,     // `missing`: the labels of the office data to fill in
    build_failed,         // `message`: why the file could not be built
    configuration_error,  // `message`: the PEC settings' problem
    send_failed,          // `message`: the delivery's failure; `detail`: the server's reply, or ""
  };
  Kind kind = Kind::sent;
  std::vector<std::string> missing;
  std::string message;
  std::string detail;
  std::string address;  // the intake address used
  std::string numero;   // 12/2025; the id when the invoice has no number
};

// Checks the office data the transmission needs, the file and the PEC
// account, then builds the file taking the next progressive, names it as
// the exchange system asks and sends it to the settings' intake address.
// Once sent, records the time, the progressive and the file name on the
// invoice (only those columns, committed, and on `documento`); nothing else
// of it changes. A progressive once taken is not given back, even when the
// delivery fails.
PecOutcome invia_fattura_pec(const App& app, platform::sql::Session& db, DocumentoOnorario& documento,
                             const ImpostazioniContabilita& settings);

}  // namespace fatturapa
}  // namespace novatrio
