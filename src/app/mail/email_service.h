#pragma once
// The mail service: plain and attachment-carrying messages over SMTP, the
// ready-made mails of the office, the settings checks and the error kinds.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/mail/models_email.h"
#include "platform/net/mime.h"
#include "platform/sql/db.h"

namespace novatrio {

struct App;

namespace email_service {

class EmailServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Settings missing or incomplete.
class EmailConfigurationError : public EmailServiceError {
 public:
  using EmailServiceError::EmailServiceError;
};
// Delivery failed: an Italian sentence for the cause and, when the server
// refused, its reply as a detail line ("Risposta del server: 535 ...").
// what() is the two, one a line; the pages put their own heading above.
class EmailSendError : public EmailServiceError {
 public:
  explicit EmailSendError(std::string sentence, std::string detail = {})
      : EmailServiceError(detail.empty() ? sentence : sentence + "\n" + detail),
        sentence_(std::move(sentence)),
        detail_(std::move(detail)) {}
  const std::string& sentence() const { return sentence_; }
  const std::string& detail() const { return detail_; }
  // The sentence, then the detail when there is one.
  std::vector<std::string> lines() const {
    if (detail_.empty()) return {sentence_};
    return {sentence_, detail_};
  }

 private:
  std::string sentence_;
  std::string detail_;
};

using Attachment = platform::net::MimeAttachment;

// cc and bcc hold comma-separated addresses; bcc goes in no header.
void send_email(const std::string& smtp_host, int smtp_port, bool use_tls, bool use_ssl, const std::string& username,
                const std::string& password, const std::string& from_address, const std::string& to_address,
                const std::string& subject, const std::string& body, const std::string& cc = {},
                const std::string& bcc = {});
void send_email_with_attachment(const std::string& smtp_host, int smtp_port, bool use_tls, bool use_ssl,
                                const std::string& username, const std::string& password,
                                const std::string& from_address, const std::string& to_address,
                                const std::string& subject, const std::string& body,
                                const std::vector<Attachment>& attachments, const std::string& cc = {},
                                const std::string& bcc = {});

EmailSettings get_email_settings(platform::sql::Session& db);
EmailSettings get_pec_settings(platform::sql::Session& db);

// Ready-made mails through the ordinary account (the app gives the key of
// the stored passwords).
void send_password_reset_email(const App& app, platform::sql::Session& db, const std::string& user_email,
                               const std::string& user_name, const std::string& temp_password);
void send_documento_email(const App& app, platform::sql::Session& db, const std::string& destinatario_email,
                          const std::string& destinatario_nome, const std::string& tipo_documento,
                          const std::string& numero_documento, const std::string& data_documento,
                          const std::string& pdf_bytes, const std::string& pdf_filename);
void send_generic_email(const App& app, platform::sql::Session& db, const std::string& to_address,
                        const std::string& subject, const std::string& body, const std::string& cc = {},
                        const std::string& bcc = {});
// Through the PEC account.
void send_pec_email(const App& app, platform::sql::Session& db, const std::string& to_address,
                    const std::string& subject, const std::string& body,
                    const std::vector<Attachment>& attachments = {}, const std::string& cc = {},
                    const std::string& bcc = {});

// A CA file trusted besides the system's store (tests run their own CA).
void set_extra_ca_file(const std::string& path);
// How long a mail server may keep the connection or any one answer waiting
// (30 seconds unless set; tests shorten it): past it the send fails with
// an Italian message.
void set_timeout(std::chrono::seconds limit);

}  // namespace email_service

// The utilities' forms: no cc, no bcc.
void send_email(const std::string& smtp_host, int smtp_port, bool use_tls, bool use_ssl, const std::string& username,
                const std::string& password, const std::string& from_address, const std::string& to_address,
                const std::string& subject, const std::string& body);
void send_email_with_attachment(const std::string& smtp_host, int smtp_port, bool use_tls, bool use_ssl,
                                const std::string& username, const std::string& password,
                                const std::string& from_address, const std::string& to_address,
                                const std::string& subject, const std::string& body,
                                const std::vector<email_service::Attachment>& attachments = {});

}  // namespace novatrio

namespace novatrio::email_service {
// Home-page readiness flags, read from the record with the lowest id.
bool email_ok(const App& app, platform::sql::Session& db);
bool pec_ok(platform::sql::Session& db);
}  // namespace novatrio::email_service
