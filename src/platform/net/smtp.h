#pragma once
// Sending one message over SMTP (libcurl): implicit TLS or STARTTLS,
// certificate and host-name checks, AUTH with a mechanism the server offers.
#include <stdexcept>
#include <string>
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

enum class SmtpFailure {
  Authentication,  // the server refused the login
  Protocol,        // refused sender or recipients, bad reply, closed connection, missing extension
  Transport,       // name resolution, connection, TLS, bad argument
  Timeout,         // the server did not answer within the time limit
  // The sender or a recipient is not one plain address: nothing was sent,
  // and what() is the address with control characters shown as "?".
  InvalidSender,
  InvalidRecipient,
};

class SmtpError : public std::runtime_error {
 public:
  SmtpError(SmtpFailure kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  SmtpFailure kind() const { return kind_; }

 private:
  SmtpFailure kind_;
};

// Sends `message` (CRLF lines, headers and body) from `from` to each
// recipient in order. Succeeds when at least one recipient was accepted;
// ends with QUIT. Throws SmtpError; a sender (empty: the null sender) or a
// recipient that is not one plain address is a Protocol error and nothing
// is sent.
void smtp_send(const SmtpOptions& options, const std::string& from, const std::vector<std::string>& recipients,
               const std::string& message);

}  // namespace platform::net
