#include "app/network_connection.h"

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

using Clock = std::chrono::steady_clock;
using Outcome = VersionProbe::Outcome;

constexpr std::size_t kMaxUrl = 2048;
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kMaxRedirects = 3;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool too_large = false;
};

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
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) return list + "," + v;
  }
  return list;
}

// Scheme, host and port, or empty when the address cannot be read.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return {};
    out += platform::util::ascii_lower(v);
    out += '|';
    curl_free(v);
  }
  return out;
}

Outcome outcome_of(CURLcode rc, CURL* h) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      // A server that never took the connection is not reachable; one that
      // took it and then said nothing does not answer.
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      return connected > 0 ? Outcome::timed_out : Outcome::no_connection;
    }
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return Outcome::no_connection;
    default:
      return Outcome::failed;
  }
}

// One request without following redirects; `next` gets the redirect target.
VersionProbe fetch_once(const std::string& url, std::chrono::milliseconds timeout, std::string& next) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  VersionProbe p;
  if (!easy) {
    p.message = "Errore interno del client HTTP";
    return p;
  }
  CURL* h = easy.get();
  Sink sink;
  const long ms = std::max<long>(1, static_cast<long>(timeout.count()));
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Novatrio");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    p.outcome = sink.too_large ? Outcome::failed : outcome_of(rc, h);
    if (sink.too_large) p.message = "Risposta del server troppo grande";
    else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) p.message = "URL non valido";
    else p.message = "Errore di connessione (libcurl " + std::to_string(static_cast<int>(rc)) + ")";
    return p;
  }
  p.outcome = Outcome::answered;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &p.status);
  p.body = std::move(sink.body);
  char* location = nullptr;
  if (p.status >= 300 && p.status < 400 && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    next = location;
  return p;
}

// Empty when the address may be tried, else why not.
std::string refuse_url(const std::string& url) {
  if (url.size() > kMaxUrl) return "URL troppo lungo";
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "URL non valido: contiene spazi o caratteri di controllo";
  const std::string lower = platform::util::ascii_lower(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return "URL non valido: sono ammessi solo indirizzi http:// e https://";
  // libcurl reads "http:///x" as the host "x": the authority is checked here.
  const std::size_t start = url.find("://") + 3;
  const std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const std::string host = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  if (host.empty() || host.front() == ':' || origin_of(url).empty()) return "URL non valido";
  return {};
}

// The document, or nothing when it is not JSON or nests too deep.
std::optional<platform::Json> parse_limited(std::string_view text) {
  platform::Json j = platform::read_json_or_discarded(text);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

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
  if (url == data.end() || url->is_null() || (url->is_string() && url->get<std::string>().empty()))
    return NetworkReply{400, {{"success", false}, {"error", "URL mancante"}}};
  if (!url->is_string()) return failure("URL non valido: deve essere un testo", log);
  return url->get<std::string>();
}

}  // namespace

VersionProbe probe_server_version(const std::string& url, std::chrono::milliseconds timeout) {
  VersionProbe p;
  if (p.message = refuse_url(url); !p.message.empty()) return p;
  global_init();
  const auto deadline = Clock::now() + timeout;
  std::string target = url;
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return VersionProbe{Outcome::timed_out, 0, {}, {}};
    std::string next;
    p = fetch_once(target, left, next);
    // Another host, port or scheme is never followed: the redirect is the answer.
    if (next.empty() || hop == kMaxRedirects || origin_of(next) != origin_of(target)) return p;
    target = next;
  }
}

NetworkReply network_test_reply(std::string_view body, config::NetworkLog log, std::chrono::milliseconds timeout) {
  if (!log) log = config::default_network_log;
  auto requested = requested_url(body, log);
  if (auto* refused = std::get_if<NetworkReply>(&requested)) return std::move(*refused);
  std::string url = std::get<std::string>(std::move(requested));
  log(config::LogLevel::info, "Test connessione a " + url);
  // "http://server:8000/" means the server itself: no empty path segment.
  const auto host_at = url.find("://");
  while (host_at != std::string::npos && url.size() > host_at + 3 && url.ends_with('/')) url.pop_back();

  const VersionProbe p = probe_server_version(url + "/api/v1/version", timeout);
  switch (p.outcome) {
    case Outcome::no_connection:
      return {200, {{"success", false}, {"error", kConnectionRefusedText}}};
    case Outcome::timed_out:
      return {200, {{"success", false}, {"error", kConnectionTimeoutText}}};
    case Outcome::failed:
      return failure(p.message, log);
    case Outcome::answered:
      break;
  }
  if (p.status < 200 || p.status > 299)
    return {200, {{"success", false}, {"error", "Errore HTTP " + std::to_string(p.status)}}};
  auto info = parse_limited(p.body);
  if (!info) return failure("Risposta non valida dal server: il contenuto non è JSON", log);
  log(config::LogLevel::info, "✅ Connessione riuscita: " + info->dump(-1, ' ', false, platform::Json::error_handler_t::replace));
  return {200, {{"success", true}, {"server_info", std::move(*info)}}};
}

}  // namespace novatrio
