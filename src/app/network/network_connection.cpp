/*
 * Checks whether an address typed by a person answers as a Novatrio server. network_test_reply
 * takes the url out of the request body, origin_of reduces it to scheme and authority, and
 * fetch_version asks that origin for its version document through libcurl. A refusal before
 * sending is answered with its reason through failure(); after sending, the reason travels in
 * `why` to the log while the reply carries one fixed text. The answer is size-limited by on_body
 * and cut down by version_fields before it reaches the reply.
 */
#include "app/network/network_connection.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/util/text.h"
#include "platform/web/json_reader.h"

namespace novatrio {

namespace {

constexpr std::size_t kMaxUrl = 2048;
// A version document is a few dozen bytes.
constexpr std::size_t kMaxBody = 4 * 1024;
// In bytes. A longer optional field is dropped; a longer "version" makes the whole document count
// as none.
constexpr std::size_t kMaxField = 100;
// The remote end chooses what its document holds, so a key outside this list goes neither to the
// reply nor to the log.
constexpr const char* kVersionFields[] = {"version", "app", "api_version", "status"};

// Frees the handle on the early returns of fetch_version too.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Concurrent first requests wait here for a single initialisation, done before a handle is
// created.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Filled during the transfer. too_large records that on_body itself stopped it, as libcurl's code
// would show just a write error.
struct Sink {
  std::string body;
  bool too_large = false;
};

// The body can arrive in several pieces, so the limit applies to the running total. With 4000
// bytes held, a piece of 96 still fits (4096) and one of 97 is refused whole.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink.body.size() + n > kMaxBody) {
    sink.too_large = true;
    return 0;  // aborts the transfer
  }
  sink.body.append(data, n);
  return n;
}

// Loopback never goes through a proxy from the environment.
std::string no_proxy_list() {
  // CURLOPT_NOPROXY overrides the environment's list, so that list is appended here to stay in
  // force. The lower-case variable wins, and an empty one counts as unset.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) return list + "," + v;
  }
  return list;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_port(std::string_view p) {
  // At most five digits reach stoi, so the value stays within 99999 and the conversion can neither
  // overflow nor throw. "65536" gets that far and fails the range below.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), is_digit)) return false;
  const int n = std::stoi(std::string(p));
  return n >= 1 && n <= 65535;
}

// A host name or IPv4 address, or an IPv6 address in brackets, then an
// optional port. Nothing a URL parser could read in more than one way.
bool valid_authority(std::string_view a) {
  std::string_view host = a, port;
  bool has_port = false;
  // For "[::1]:8000" close is 4, host "::1" and port "8000". The brackets keep the address's
  // colons apart from the port's; "[]" has close at 1 and is refused.
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = a.substr(1, close - 1);
    const auto after = a.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    // Kept apart from an empty port: "[::1]:" does announce a port, and valid_port refuses the
    // empty text.
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        }))
      return false;
  } else {
    // Splitting at the first colon refuses an unbracketed IPv6 address: "::1" leaves an empty
    // host, and "a:80:90" a port "80:90" that is not all digits.
    const auto colon = a.find(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      has_port = true;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
        }))
      return false;
  }
  return !has_port || valid_port(port);
}

// The scheme and authority of `url` ("http://host:port"), or empty with
// `why` saying why it is refused. A final "/" is allowed: "http://server:8000/"
// is the server itself.
std::string origin_of(const std::string& url, std::string& why) {
  if (url.size() > kMaxUrl) why = "URL troppo lungo";
  // Unsigned, so that UTF-8 bytes above 127 do not turn negative and pass for control characters.
  // A reason already set is kept.
  for (unsigned char c : url)
    if (why.empty() && (c <= 0x20 || c == 0x7f)) why = "URL non valido: contiene spazi o caratteri di controllo";
  if (!why.empty()) return {};
  const std::string lower = platform::util::ascii_lower(url.substr(0, 8));
  const std::size_t start = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
  if (start == 0) {
    why = "URL non valido: sono ammessi solo indirizzi http:// e https://";
    return {};
  }
  // A backslash counts as a slash for some parsers.
  const std::size_t end = std::min(url.find_first_of("/?#\\", start), url.size());
  const std::string authority = url.substr(start, end - start);
  const std::string rest = url.substr(end);
  if ((!rest.empty() && rest != "/") || authority.find('@') != std::string::npos) why = kServerAddressOnlyText;
  else if (!valid_authority(authority)) why = "URL non valido";
  return why.empty() ? lower.substr(0, start) + authority : std::string();
}

// The document, or nothing when it is not JSON or nests too deep.
std::optional<platform::Json> parse_limited(std::string_view text) {
  platform::Json j = platform::read_json_or_discarded(text);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The fields of a Novatrio version document, or nothing when `body` is not one.
std::optional<platform::Json> version_fields(const std::string& body) {
  const auto doc = parse_limited(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto app = doc->find("app");
  const auto version = doc->find("version");
  if (app == doc->end() || *app != "Novatrio" || version == doc->end() || !version->is_string()) return std::nullopt;
  platform::Json out = platform::Json::object();
  for (const char* key : kVersionFields) {
    const auto it = doc->find(key);
    // get_ref measures the string without copying it. Fields of another type or over the limit are
    // skipped, not treated as an error.
    if (it != doc->end() && it->is_string() && it->get_ref<const std::string&>().size() <= kMaxField) out[key] = *it;
  }
  // A "version" of 101 bytes passes the string test above but was dropped by the loop, so the
  // document is refused here.
  if (!out.contains("version")) return std::nullopt;
  return out;
}

// For the log: what a libcurl failure means to whoever reads it.
std::string connection_error(CURLcode rc) {
  std::string what;
  switch (rc) {
    case CURLE_COULDNT_CONNECT: what = "connessione rifiutata o host irraggiungibile"; break;
    case CURLE_OPERATION_TIMEDOUT: what = "nessuna risposta nel tempo massimo"; break;
    case CURLE_COULDNT_RESOLVE_HOST: what = "nome del server sconosciuto"; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: what = "connessione https non riuscita"; break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: what = "connessione interrotta"; break;
    default: what = "errore di connessione"; break;
  }
  return what + " (libcurl " + std::to_string(static_cast<int>(rc)) + ": " + curl_easy_strerror(rc) + ")";
}

// The fields of one GET of the version route, or nothing with `why` saying
// (for the log) what went wrong.
std::optional<platform::Json> fetch_version(const std::string& url, std::chrono::milliseconds timeout,
                                            std::string& why) {
  // Returns nullopt, so each failing step can set `why` and leave in one statement.
  const auto failed = [&](std::string text) {
    why = std::move(text);
    return std::nullopt;
  };
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failed("errore interno del client HTTP");
  CURL* h = easy.get();
  Sink sink;
  // libcurl reads a timeout of 0 as its default rather than "at once", so at least 1 ms is passed.
  const long ms = std::max<long>(1, static_cast<long>(timeout.count()));
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its own 3xx status and is refused below; following it would send a
  // request to a host that origin_of has not checked.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Novatrio");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc: the abort in on_body also makes rc an error, and the generic text would hide
  // the size limit.
  if (sink.too_large) return failed("risposta più grande di " + std::to_string(kMaxBody) + " byte");
  if (rc != CURLE_OK) return failed(connection_error(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400)
    return failed("reindirizzamento non seguito (HTTP " + std::to_string(status) + ")");
  if (status < 200 || status > 299) return failed("HTTP " + std::to_string(status));
  auto fields = version_fields(sink.body);
  if (!fields) return failed("la risposta non è il documento di versione di Novatrio");
  return fields;
}

// Puts the same message in the log and in the reply, so it suits refusals made before a request
// goes out, not the reasons from fetch_version.
NetworkReply failure(const std::string& message, const config::NetworkLog& log) {
  log(config::LogLevel::error, "Errore test connessione: " + message);
  return {200, {{"success", false}, {"error", message}}};
}

// The address the person typed, or the reply that refuses the request.
std::variant<std::string, NetworkReply> requested_url(std::string_view body, const config::NetworkLog& log) {
  const auto parsed = parse_limited(body);
  if (!parsed) return failure("Richiesta non valida: il contenuto non è JSON", log);
  const platform::Json& data = *parsed;
  if (!data.is_object()) return failure("Richiesta non valida: atteso un oggetto JSON con il campo url", log);
  const auto url = data.find("url");
  // Absent, null and empty all count as missing and give 400 without a log line; a url of another
  // type is answered with 200 and an error.
  if (url == data.end() || url->is_null() || (url->is_string() && url->get<std::string>().empty()))
    return NetworkReply{400, {{"success", false}, {"error", "URL mancante"}}};
  if (!url->is_string()) return failure("URL non valido: deve essere un testo", log);
  return url->get<std::string>();
}

}  // namespace

NetworkReply network_test_reply(std::string_view body, config::NetworkLog log, std::chrono::milliseconds timeout) {
  if (!log) log = config::default_network_log;
  auto requested = requested_url(body, log);
  // Either alternative is moved out of the variant, so `requested` is not to be read after this.
  if (auto* refused = std::get_if<NetworkReply>(&requested)) return std::move(*refused);
  const std::string url = std::get<std::string>(std::move(requested));
  log(config::LogLevel::info, "Test connessione a " + url);
  std::string why;
  const std::string origin = origin_of(url, why);
  // origin_of returns an empty text exactly when it has set `why`, so the message is never blank.
  if (origin.empty()) return failure(why, log);

  // The path is this program's own, whatever was typed.
  auto info = fetch_version(origin + "/api/v1/version", timeout, why);
  // Does not go through failure(), which would put `why` in the reply and tell the caller how the
  // other end failed.
  if (!info) {
    log(config::LogLevel::error, "Errore test connessione a " + url + ": " + why);
    return {200, {{"success", false}, {"error", kServerUnreachableText}}};
  }
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  // Logging comes first because the next line moves the document away.
  log(config::LogLevel::info, "✅ Connessione riuscita: " + info->dump(-1, ' ', false, platform::Json::error_handler_t::replace));
  return {200, {{"success", true}, {"server_info", std::move(*info)}}};
}

}  // namespace novatrio
