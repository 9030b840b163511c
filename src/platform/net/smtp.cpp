#include "platform/net/smtp.h"

#include <curl/curl.h>

#include "platform/net/address.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::net {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The command a reply answers, as the dialogue shows it.
enum class Stage { Greeting, Hello, StartTls, Auth, Mail, Rcpt, Data, Other };

// The command a line sent opens; nothing for the lines within one (AUTH's
// answers to challenges, the message's end).
std::optional<Stage> stage_of(const char* data, std::size_t size) {
  auto is = [&](const char* verb) {
    std::size_t n = std::strlen(verb);
    return size >= n && strncasecmp(data, verb, n) == 0;
  };
  if (is("EHLO") || is("HELO")) return Stage::Hello;
  if (is("STARTTLS")) return Stage::StartTls;
  if (is("AUTH ")) return Stage::Auth;
  if (is("MAIL FROM")) return Stage::Mail;
  if (is("RCPT TO")) return Stage::Rcpt;
  if (is("DATA")) return Stage::Data;
  if (is("QUIT") || is("RSET") || is("NOOP") || is("VRFY")) return Stage::Other;
  return std::nullopt;
}

// What the dialogue showed, gathered from libcurl's debug stream.
struct Transfer {
  const std::string* message = nullptr;
  std::size_t sent = 0;
  bool want_auth = false;
  bool auth_sent = false;
  bool aborted_no_auth = false;
  Stage stage = Stage::Greeting;        // the last command sent
  std::string last_error_reply;         // last 4xx/5xx reply line, cut short
  Stage error_stage = Stage::Greeting;  // the command it answered
};

std::string chomp(const char* data, std::size_t size) {
  std::string s(data, size);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (type == CURLINFO_HEADER_IN) {
    // A multi-line reply may arrive in one piece; keep its last line.
    std::string text = chomp(data, size);
    auto nl = text.rfind('\n');
    std::string line = nl == std::string::npos ? text : chomp(text.data() + nl + 1, text.size() - nl - 1);
    if (!line.empty() && (line[0] == '4' || line[0] == '5')) {
      t->last_error_reply = line.substr(0, 3 + 1 + kSmtpReplyTextLimit + 1);
      t->error_stage = t->stage;
    }
  } else if (type == CURLINFO_HEADER_OUT) {
    if (auto stage = stage_of(data, size)) t->stage = *stage;
    if (t->stage == Stage::Auth) t->auth_sent = true;
  }
  return 0;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl silently skips AUTH when the server offers none; a login was
  // asked for, so refuse to hand the message over without it.
  if (t->want_auth && !t->auth_sent) {
    t->aborted_no_auth = true;
    return CURL_READFUNC_ABORT;
  }
  std::size_t room = size * nitems;
  std::size_t n = std::min(room, t->message->size() - t->sent);
  std::memcpy(buffer, t->message->data() + t->sent, n);
  t->sent += n;
  return n;
}

std::string url_host(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// The failure a refusing reply stands for, by the command it answered.
SmtpFailure refusal_at(Stage stage) {
  switch (stage) {
    case Stage::Auth: return SmtpFailure::Authentication;
    case Stage::StartTls: return SmtpFailure::TlsNotOffered;
    case Stage::Mail: return SmtpFailure::SenderRefused;
    case Stage::Rcpt: return SmtpFailure::RecipientsRefused;
    case Stage::Data: return SmtpFailure::MessageRefused;
    default: return SmtpFailure::Protocol;
  }
}

SmtpFailure failure_of(CURLcode code, const Transfer& t) {
  switch (code) {
    case CURLE_LOGIN_DENIED: return SmtpFailure::Authentication;
    case CURLE_COULDNT_RESOLVE_HOST: return SmtpFailure::NameNotFound;
    case CURLE_COULDNT_CONNECT: return SmtpFailure::ConnectionRefused;
    case CURLE_OPERATION_TIMEDOUT: return SmtpFailure::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION: return SmtpFailure::Certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return SmtpFailure::Tls;
    case CURLE_USE_SSL_FAILED: return SmtpFailure::TlsNotOffered;
    case CURLE_GOT_NOTHING: return SmtpFailure::ConnectionClosed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UPLOAD_FAILED:
    case CURLE_QUOTE_ERROR:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // A refusing reply names the step; without one the server hung up
      // (or the link broke) mid-dialogue.
      if (!t.last_error_reply.empty()) return refusal_at(t.error_stage);
      if (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) return SmtpFailure::ConnectionClosed;
      return SmtpFailure::Protocol;
    default:
      return SmtpFailure::Transport;
  }
}

// The failures a server's reply caused carry it.
bool reply_driven(SmtpFailure kind) {
  switch (kind) {
    case SmtpFailure::Authentication:
    case SmtpFailure::TlsNotOffered:
    case SmtpFailure::SenderRefused:
    case SmtpFailure::RecipientsRefused:
    case SmtpFailure::MessageRefused:
    case SmtpFailure::Protocol:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void fail(CURLcode code, const char* errbuf, const Transfer& t) {
  if (t.aborted_no_auth) throw SmtpError(SmtpFailure::AuthNotOffered, "SMTP AUTH extension not supported by server.");
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  if (!t.last_error_reply.empty()) detail += " (" + t.last_error_reply + ")";
  SmtpFailure kind = failure_of(code, t);
  SmtpReply reply;
  if (reply_driven(kind)) reply = parse_smtp_reply(t.last_error_reply);
  throw SmtpError(kind, detail, std::move(reply));
}

// The envelope goes into SMTP commands as it is: anything but one bare
// address (a line break above all) would let the value write commands.
void check_envelope(const std::string& from, const std::vector<std::string>& recipients) {
  // An empty sender is the null reverse-path.
  if (!from.empty() && !is_plain_address(from)) throw SmtpError(SmtpFailure::InvalidSender, printable_address(from));
  for (const auto& r : recipients)
    if (!is_plain_address(r)) throw SmtpError(SmtpFailure::InvalidRecipient, printable_address(r));
}

}  // namespace

SmtpReply parse_smtp_reply(std::string_view line) {
  SmtpReply r;
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
    return r;
  r.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  std::string_view rest = line.substr(3);
  if (!rest.empty() && (rest[0] == ' ' || rest[0] == '-')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  for (char c : rest.substr(0, kSmtpReplyTextLimit)) {
    auto u = static_cast<unsigned char>(c);
    r.text += u >= 0x20 && u < 0x7f ? c : '?';
  }
  return r;
}

void smtp_send(const SmtpOptions& o, const std::string& from, const std::vector<std::string>& recipients,
               const std::string& message) {
  global_init();
  if (o.host.empty()) throw SmtpError(SmtpFailure::Transport, "no SMTP host given");
  if (o.port <= 0 || o.port > 65535) throw SmtpError(SmtpFailure::InvalidPort, "invalid SMTP port " + std::to_string(o.port));
  if (recipients.empty()) throw SmtpError(SmtpFailure::Transport, "no recipients given");
  check_envelope(from, recipients);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw SmtpError(SmtpFailure::Transport, "libcurl initialisation failed");
  CURL* h = curl.get();
  Transfer t;
  t.message = &message;
  t.want_auth = !o.username.empty() && !o.password.empty();
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string url = std::string(o.implicit_tls ? "smtps://" : "smtp://") + url_host(o.host) + ":" +
                    std::to_string(o.port) + "/" + o.helo_name;
  std::string mail_from = "<" + from + ">";
  curl_slist* rcpt = nullptr;
  for (const auto& r : recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_guard(rcpt, &curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.timeout_seconds));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(o.timeout_seconds));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.timeout_seconds));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);  // closing the connection sends QUIT
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(o.implicit_tls ? CURLUSESSL_ALL
                                                          : o.starttls   ? CURLUSESSL_ALL
                                                                         : CURLUSESSL_NONE));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.extra_ca_file.empty()) {
    // With OpenSSL both are loaded: the extra file adds to the system directory.
    curl_easy_setopt(h, CURLOPT_CAINFO, o.extra_ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (t.want_auth) {
    curl_easy_setopt(h, CURLOPT_USERNAME, o.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, o.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_debug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds on_debug; nothing is printed

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) fail(rc, errbuf, t);
}

}  // namespace platform::net
