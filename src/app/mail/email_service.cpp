#include "app/mail/email_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "app/core/app.h"
#include "app/core/crypto_store.h"
#include "app/mail/send_failure.h"
#include "platform/net/address.h"
#include "platform/net/smtp.h"
#include "platform/util/text.h"

namespace novatrio {
namespace email_service {

namespace net = platform::net;

namespace {

std::mutex ca_mutex;
std::string extra_ca;

std::string extra_ca_file() {
  std::lock_guard lock(ca_mutex);
  return extra_ca;
}

// How long a mail server may keep any one answer waiting.
std::atomic<std::int64_t> timeout_seconds{30};
std::chrono::seconds timeout() { return std::chrono::seconds(timeout_seconds.load()); }

// The envelope form of "Name <address>" or of a bare address. Anything else
// goes on as it is, for the SMTP layer to refuse.
std::string envelope_address(std::string_view entry) {
  auto trimmed = platform::util::trim(entry);
  if (auto m = net::parse_mailbox(trimmed)) return m->address;
  return std::string(trimmed);
}

// The From header: a sender with a display name keeps it, quoted or encoded.
std::string from_header(const std::string& from) {
  if (auto m = net::parse_mailbox(from)) return net::format_mailbox(*m);
  return from;
}

void add_list(std::vector<std::string>& out, const std::string& list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    auto entry = platform::util::trim(std::string_view(list).substr(start, comma - start));
    if (!entry.empty()) out.push_back(envelope_address(entry));
    start = comma + 1;
  }
}

void deliver(const std::string& host, int port, bool use_tls, bool use_ssl, const std::string& username,
             const std::string& password, const std::string& from, const std::string& to, const std::string& cc,
             const std::string& bcc, const std::string& message) {
  net::SmtpOptions o;
  o.host = host;
  o.port = port;
  o.implicit_tls = use_ssl;
  o.starttls = use_tls && !use_ssl;
  o.username = username;
  o.password = password;
  o.extra_ca_file = extra_ca_file();
  o.timeout_seconds = static_cast<int>(timeout().count());
  std::vector<std::string> rcpt;
  if (!platform::util::trim(to).empty()) rcpt.push_back(envelope_address(to));
  add_list(rcpt, cc);
  add_list(rcpt, bcc);
  const std::string sender = envelope_address(from);
  try {
    net::smtp_send(o, sender, rcpt, message);
  } catch (const net::SmtpError& e) {
    throw send_failure(e, o, sender);
  }
}

std::string str(const std::optional<std::string>& v) { return v.value_or(""); }

// A stored port beyond the TCP range stays beyond it (no wrapping into a
// valid one) and is refused by the delivery.
int stored_port(std::int64_t port) { return static_cast<int>(std::clamp<std::int64_t>(port, -1, 65536)); }

}  // namespace

void set_timeout(std::chrono::seconds limit) { timeout_seconds = std::max<std::int64_t>(1, limit.count()); }

void set_extra_ca_file(const std::string& path) {
  std::lock_guard lock(ca_mutex);
  extra_ca = path;
}

void send_email(const std::string& smtp_host, int smtp_port, bool use_tls, bool use_ssl, const std::string& username,
                const std::string& password, const std::string& from_address, const std::string& to_address,
                const std::string& subject, const std::string& body, const std::string& cc, const std::string& bcc) {
  std::string message = net::build_text_message({from_header(from_address), to_address, subject, cc}, body);
  deliver(smtp_host, smtp_port, use_tls, use_ssl, username, password, from_address, to_address, cc, bcc, message);
}

void send_email_with_attachment(const std::string& smtp_host, int smtp_port, bool use_tls, bool use_ssl,
                                const std::string& username, const std::string& password,
                                const std::string& from_address, const std::string& to_address,
                                const std::string& subject, const std::string& body,
                                const std::vector<Attachment>& attachments, const std::string& cc,
                                const std::string& bcc) {
  std::string message =
      net::build_mixed_message({from_header(from_address), to_address, subject, cc}, body, attachments);
  deliver(smtp_host, smtp_port, use_tls, use_ssl, username, password, from_address, to_address, cc, bcc, message);
}

EmailSettings get_email_settings(platform::sql::Session& db) {
  auto s = first_email_settings(db);
  if (!s || !s->smtp_host || s->smtp_host->empty())
    throw EmailConfigurationError(
        "Impostazioni email mancanti o incomplete. Configura SMTP nella sezione dedicata.");
  return *s;
}

EmailSettings get_pec_settings(platform::sql::Session& db) {
  auto s = first_email_settings(db);
  if (!s) throw EmailConfigurationError("Impostazioni PEC mancanti. Configura la PEC nella sezione dedicata.");
  if (!s->pec_smtp_host || s->pec_smtp_host->empty() || !s->pec_smtp_port || *s->pec_smtp_port == 0)
    throw EmailConfigurationError("Impostazioni PEC incomplete: host o porta mancanti.");
  if (!s->pec_username || s->pec_username->empty() || !s->pec_from_address || s->pec_from_address->empty())
    throw EmailConfigurationError("Impostazioni PEC incomplete: username o mittente mancanti.");
  return *s;
}

namespace {

// The ordinary account's values as the ready-made mails use them.
struct Account {
  std::string host;
  int port;
  bool use_tls, use_ssl;
  std::string username, password, from;
};

Account ordinary_account(const App& app, platform::sql::Session& db) {
  EmailSettings s = get_email_settings(db);
  return {str(s.smtp_host),
          s.smtp_port ? stored_port(*s.smtp_port) : 587,
          s.use_tls,
          s.use_ssl,
          str(s.username),
          decrypt_text(app, str(s.password_encrypted)),
          str(s.from_address)};
}

}  // namespace

void send_password_reset_email(const App& app, platform::sql::Session& db, const std::string& user_email,
                               const std::string& user_name, const std::string& temp_password) {
  Account a = ordinary_account(app, db);
  std::string body = "Ciao " + user_name +
                     ",\n\n"
                     "è stata richiesta la reimpostazione della password per il tuo account Novatrio.\n\n"
                     "Nuova password temporanea: " +
                     temp_password +
                     "\n\n"
                     "Accedi a Novatrio con questa password e modificala subito dal tuo profilo utente.\n\n"
                     "Se non hai richiesto tu questo reset, contatta immediatamente l'amministratore dello Studio.\n\n"
                     "Cordiali saluti,\n"
                     "Novatrio";
  send_email(a.host, a.port, a.use_tls, a.use_ssl, a.username, a.password, a.from, user_email,
             "Novatrio - Password temporanea", body);
}

void send_documento_email(const App& app, platform::sql::Session& db, const std::string& destinatario_email,
                          const std::string& /*destinatario_nome*/, const std::string& tipo_documento,
                          const std::string& numero_documento, const std::string& data_documento,
                          const std::string& pdf_bytes, const std::string& pdf_filename) {
  Account a = ordinary_account(app, db);
  std::string tipo = platform::util::ascii_lower(tipo_documento);
  if (!tipo.empty()) tipo[0] = platform::util::ascii_upper(tipo[0]);
  std::string subject = tipo + " n. " + numero_documento + " del " + data_documento;
  std::string body = "Gentile Cliente,\n\nin allegato Le trasmetto la " + tipo_documento +
                     " relativa alle attività svolte.\n\nCordiali saluti.\n";
  send_email_with_attachment(a.host, a.port, a.use_tls, a.use_ssl, a.username, a.password, a.from,
                             destinatario_email, subject, body, {{pdf_filename, pdf_bytes, "application", "pdf"}});
}

void send_generic_email(const App& app, platform::sql::Session& db, const std::string& to_address,
                        const std::string& subject, const std::string& body, const std::string& cc,
                        const std::string& bcc) {
  Account a = ordinary_account(app, db);
  send_email(a.host, a.port, a.use_tls, a.use_ssl, a.username, a.password, a.from, to_address, subject, body, cc,
             bcc);
}

void send_pec_email(const App& app, platform::sql::Session& db, const std::string& to_address,
                    const std::string& subject, const std::string& body, const std::vector<Attachment>& attachments,
                    const std::string& cc, const std::string& bcc) {
  EmailSettings s = get_pec_settings(db);
  std::string password = decrypt_text(app, str(s.pec_password_encrypted));
  int port = stored_port(*s.pec_smtp_port);
  if (attachments.empty())
    send_email(str(s.pec_smtp_host), port, s.pec_use_tls, s.pec_use_ssl, str(s.pec_username), password,
               str(s.pec_from_address), to_address, subject, body, cc, bcc);
  else
    send_email_with_attachment(str(s.pec_smtp_host), port, s.pec_use_tls, s.pec_use_ssl, str(s.pec_username),
                               password, str(s.pec_from_address), to_address, subject, body, attachments, cc, bcc);
}

bool email_ok(const App& app, platform::sql::Session& db) {
  auto s = first_email_settings(db);
  if (!s) return false;
  auto filled = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  return filled(s->smtp_host) && s->smtp_port && *s->smtp_port != 0 && filled(s->username) &&
         filled(s->from_address) && !decrypt_text(app, str(s->password_encrypted)).empty();
}

bool pec_ok(platform::sql::Session& db) {
  auto s = first_email_settings(db);
  if (!s) return false;
  auto filled = [](const std::optional<std::string>& v) { return v && !platform::util::trim(*v).empty(); };
  return filled(s->pec_username) && filled(s->pec_from_address) && filled(s->pec_smtp_host) && s->pec_smtp_port &&
         *s->pec_smtp_port != 0;
}

}  // namespace email_service

void send_email(const std::string& smtp_host, int smtp_port, bool use_tls, bool use_ssl, const std::string& username,
                const std::string& password, const std::string& from_address, const std::string& to_address,
                const std::string& subject, const std::string& body) {
  email_service::send_email(smtp_host, smtp_port, use_tls, use_ssl, username, password, from_address, to_address,
                            subject, body);
}

void send_email_with_attachment(const std::string& smtp_host, int smtp_port, bool use_tls, bool use_ssl,
                                const std::string& username, const std::string& password,
                                const std::string& from_address, const std::string& to_address,
                                const std::string& subject, const std::string& body,
                                const std::vector<email_service::Attachment>& attachments) {
  email_service::send_email_with_attachment(smtp_host, smtp_port, use_tls, use_ssl, username, password, from_address,
                                            to_address, subject, body, attachments);
}

}  // namespace novatrio
