#pragma once
// The Italian words for a failed delivery: one sentence for each cause the
// SMTP layer reports, and the server's own reply kept as a detail line.
// Every send words its failure here; the pages add only their heading.
#include <string>

#include "app/mail/email_service.h"
#include "platform/net/smtp.h"

namespace novatrio::email_service {

// `options` and `from` are what the send was given: the sentence names the
// host, the port, the time limit or the sender where that helps.
EmailSendError send_failure(const platform::net::SmtpError& error, const platform::net::SmtpOptions& options,
                            const std::string& from);

// "Risposta del server: 535 5.7.8 ..."; empty for no reply.
std::string reply_line(const platform::net::SmtpReply& reply);

}  // namespace novatrio::email_service
