#pragma once
// Sending one message over SMTP (libcurl): implicit TLS or STARTTLS,
// certificate and host-name checks, AUTH with a mechanism the server offers.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

struct SmtpOptions {
  std::string host;
  int port = 25;
  bool implicit_tls = false;  // TLS from the first byte; starttls is then ignored
  bool starttls = false;      // required: a server that does not offer it is an error
  std::string username;       // AUTH only when both are non-empty
  std::string password;
  int timeout_seconds = 30;   // for connecting and for each later wait
  // Trusted in addition to the system's store (tests use their own CA).
  std::string extra_ca_file;
  std::string helo_name = "localhost";
};

// Why a send failed, for the caller to word.
enum class SmtpFailure {
  Authentication,     // the server refused the login
  AuthNotOffered,     // a login was asked for and the server offers no AUTH
  ConnectionRefused,  // nothing accepts connections at that address and port, or no route to it
  NameNotFound,       // the host name does not resolve
  Tls,                // the TLS handshake failed
  Certificate,        // the server's certificate is not trusted or names another host
  TlsNotOffered,      // STARTTLS was required and the server does not offer it
  Timeout,            // the server did not answer within the time limit
  SenderRefused,      // MAIL FROM refused
  RecipientsRefused,  // every RCPT TO refused
  MessageRefused,     // DATA or the message itself refused
  ConnectionClosed,   // the server hung up before the message was handed over
  Protocol,           // any other unexpected reply
  InvalidPort,        // the port is outside 1-65535: nothing was tried
  Transport,          // no host or recipients given, library failure
  // The sender or a recipient is not one plain address: nothing was sent,
  // and what() is the address with control characters shown as "?".
  InvalidSender,
  InvalidRecipient,
};

// The server's error reply that ended the send: code 0 when the failure
// came from no reply. The text is printable ASCII only, at most
// kSmtpReplyTextLimit bytes: a server's words go to pages as they are.
struct SmtpReply {
  int code = 0;
  std::string text;  // what follows the code, e.g. "5.7.8 Authentication credentials invalid"
};
inline constexpr std::size_t kSmtpReplyTextLimit = 200;

// what() is libcurl's account in English, for logs.
class SmtpError : public std::runtime_error {
 public:
  SmtpError(SmtpFailure kind, const std::string& what, SmtpReply reply = {})
      : std::runtime_error(what), kind_(kind), reply_(std::move(reply)) {}
  SmtpFailure kind() const { return kind_; }
  const SmtpReply& reply() const { return reply_; }

 private:
  SmtpFailure kind_;
  SmtpReply reply_;
};

// Parses one reply line, "535 5.7.8 ..." or "550-...": code 0 when it does
// not start with three digits.
SmtpReply parse_smtp_reply(std::string_view line);

// Sends `message` (CRLF lines, headers and body) from `from` to each
// recipient in order. Succeeds when at least one recipient was accepted;
// ends with QUIT. Throws SmtpError; a sender (empty: the null sender) or a
// recipient that is not one plain address is refused before anything is
// sent.
void smtp_send(const SmtpOptions& options, const std::string& from, const std::vector<std::string>& recipients,
               const std::string& message);

}  // namespace platform::net
