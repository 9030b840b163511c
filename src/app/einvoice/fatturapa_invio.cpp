#include "app/einvoice/fatturapa_invio.h"

#include <algorithm>

#include "app/core/crypto_store.h"
#include "app/core/models.h"
#include "app/mail/models_email.h"
#include "app/einvoice/fatturapa_detail.h"
#include "platform/util/text.h"

namespace novatrio::fatturapa {

using email_service::EmailConfigurationError;
using email_service::EmailSendError;

const char* const kPecBody =
    "In allegato la fattura elettronica in formato XML conforme al tracciato FatturaPA.\n"
    "\n"
    "Il messaggio è stato generato automaticamente da Novatrio.\n";

namespace {

bool empty(const std::optional<std::string>& v) { return !v || v->empty(); }
bool blank(const std::optional<std::string>& v) { return !v || platform::util::trim(*v).empty(); }

std::string numero_label(const DocumentoOnorario& d) {
  std::string out = std::to_string(d.numero.value_or(d.id));
  if (d.anno) out += "/" + std::to_string(*d.anno);
  return out;
}

// The office data the transmission needs, by label, in the page's order.
std::vector<std::string> missing_settings(const ImpostazioniContabilita& s) {
  const std::pair<const std::optional<std::string>*, const char*> fields[] = {
      {&s.indirizzo, "Indirizzo"},
      {&s.cap, "CAP"},
      {&s.citta, "Città"},
      {&s.provincia, "Provincia"},
      {&s.codice_fiscale, "Codice fiscale"},
      {&s.partita_iva, "Partita IVA"},
      {&s.pec_destinataria_sdi, "PEC destinataria SdI"},
  };
  std::vector<std::string> out;
  for (const auto& [value, label] : fields)
    if (blank(*value)) out.emplace_back(label);
  // An intake address that is no plain address (line breaks included) is
  // one to fill in again: it would not travel in the SMTP envelope.
  if (!blank(s.pec_destinataria_sdi) && !detail::is_plain_address(platform::util::trim(*s.pec_destinataria_sdi)))
    out.emplace_back("PEC destinataria SdI");
  return out;
}

}  // namespace

namespace {

struct PecAccount {
  EmailSettings settings;
  std::string password;
};

// The PEC account of the mail settings, ready to send; throws
// EmailConfigurationError with what is missing.
PecAccount pec_account(const App& app, platform::sql::Session& db) {
  auto s = first_email_settings(db);
  if (!s)
    throw EmailConfigurationError(
        "Configurazione email non trovata nel database. Crea le impostazioni email prima di procedere.");
  if (empty(s->pec_smtp_host) || !s->pec_smtp_port || *s->pec_smtp_port == 0 || empty(s->pec_from_address) ||
      empty(s->pec_username) || empty(s->pec_password_encrypted))
    throw EmailConfigurationError(
        "Configurazione PEC incompleta o mancante. Configura i parametri PEC prima di inviare fatture allo SdI.");
  std::string password = decrypt_text(app, *s->pec_password_encrypted);
  if (password.empty())
    throw EmailConfigurationError(
        "Impossibile decifrare la password PEC. Verifica e salva nuovamente la configurazione PEC.");
  return {std::move(*s), std::move(password)};
}

// What was sent, on the document: its columns alone, since the rest of the
// record may have changed while the delivery ran.
void record_sent(platform::sql::Session& db, DocumentoOnorario& d, const FatturaPAFile& file) {
  std::string now;
  touch(now);
  d.sdi_inviata_il = now;
  d.sdi_progressivo = file.progressivo;
  d.sdi_nome_file = file.filename;
  db.exec("UPDATE documenti_onorari SET sdi_inviata_il = ?, sdi_progressivo = ?, sdi_nome_file = ? WHERE id = ?", now,
          file.progressivo, file.filename, d.id);
  db.commit();
}

}  // namespace

std::optional<std::string> pec_account_problem(const App& app, platform::sql::Session& db) {
  try {
    pec_account(app, db);
  } catch (const EmailConfigurationError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void send_pec_email(const App& app, platform::sql::Session& db, const std::string& to_address,
                    const std::string& subject, const std::string& body,
                    const std::vector<email_service::Attachment>& attachments) {
  const PecAccount account = pec_account(app, db);
  const EmailSettings& s = account.settings;
  // A port beyond the TCP range stays beyond it and fails in the delivery.
  int port = static_cast<int>(std::clamp<std::int64_t>(*s.pec_smtp_port, -1, 65536));
  email_service::send_email_with_attachment(*s.pec_smtp_host, port, s.pec_use_tls, s.pec_use_ssl, *s.pec_username,
                                            account.password, *s.pec_from_address, to_address, subject, body,
                                            attachments);
}

std::string pec_subject(const DocumentoOnorario& d) {
  std::string subject = "Fattura elettronica n. " + (d.numero ? std::to_string(*d.numero) : std::string()) + "/" +
                        (d.anno ? std::to_string(*d.anno) : std::string());
  std::string_view s = platform::util::trim(subject);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

PecOutcome invia_fattura_pec(const App& app, platform::sql::Session& db, DocumentoOnorario& documento,
                             const ImpostazioniContabilita& settings) {
  PecOutcome out;
  out.numero = numero_label(documento);
  out.missing = missing_settings(settings);
  if (!out.missing.empty()) {
    out.kind = PecOutcome::Kind::missing_settings;
    return out;
  }
  // The file is checked, then the PEC account, before a progressive is
  // taken: neither refusal uses one up.
  FatturaPAFile file;
  try {
    build_fatturapa_file(db, documento, settings, Progressivo::peek);
    if (auto problem = pec_account_problem(app, db)) {
      out.kind = PecOutcome::Kind::configuration_error;
      out.message = *problem;
      return out;
    }
    file = build_fatturapa_file(db, documento, settings, Progressivo::take);
  } catch (const FatturaElettronicaError& e) {
    out.kind = PecOutcome::Kind::build_failed;
    out.message = e.what();
    return out;
  }
  out.address = std::string(platform::util::trim(*settings.pec_destinataria_sdi));
  try {
    send_pec_email(app, db, out.address, pec_subject(documento), kPecBody,
                   {{file.filename, file.xml, "application", "xml"}});
    out.kind = PecOutcome::Kind::sent;
    record_sent(db, documento, file);
  } catch (const EmailConfigurationError& e) {
    out.kind = PecOutcome::Kind::configuration_error;
    out.message = e.what();
  } catch (const EmailSendError& e) {
    out.kind = PecOutcome::Kind::send_failed;
    out.message = e.sentence();
    out.detail = e.detail();
  }
  return out;
}

}  // namespace novatrio::fatturapa
