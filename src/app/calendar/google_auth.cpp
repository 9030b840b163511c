#include "app/calendar/google_auth.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "app/core/config/locations.h"
#include "app/core/config/settings.h"
#include "app/core/private_files.h"
#include "platform/http/form.h"
#include "platform/net/http_client.h"
#include "platform/util/crypto.h"
#include "platform/util/log.h"
#include "platform/util/time.h"
#include "platform/web/json_reader.h"

namespace novatrio::google {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// Google's own answers are small; anything bigger is not one of them.
constexpr std::size_t kMaxFileBytes = 1u << 20;
constexpr std::size_t kMaxAnswerBytes = 1u << 20;

bool is_http_url(const std::string& s) {
  return (s.starts_with("https://") || s.starts_with("http://")) && s.find_first_of(" \t\r\n\"<>") == std::string::npos;
}

std::string read_small_file(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxFileBytes) throw GoogleError("Impossibile leggere il file " + file.filename().string() + ".");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in && !in.eof()) throw GoogleError("Impossibile leggere il file " + file.filename().string() + ".");
  return out.str();
}

std::string text_member(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string format_expiry(std::chrono::sys_seconds t) {
  return platform::util::to_iso(platform::util::DateTime::from_sys(t)) + "Z";
}

std::optional<std::chrono::sys_seconds> parse_expiry(std::string s) {
  if (s.ends_with("Z")) s.pop_back();
  else if (s.ends_with("+00:00")) s.resize(s.size() - 6);
  auto dt = platform::util::parse_iso_datetime(s);
  if (!dt) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(dt->to_sys());
}

std::vector<std::string> split_scopes(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Posts a form to the token endpoint; the answer's JSON, or GoogleError
// with Google's error code (never the request, which carries secrets).
Json post_token_form(const std::string& token_uri, const platform::http::Fields& fields,
                     std::chrono::milliseconds timeout) {
  if (!is_http_url(token_uri)) throw GoogleError("Indirizzo del token Google non valido nelle credenziali.");
  platform::net::HttpResult r;
  try {
    r = platform::net::http_request("POST", token_uri, platform::http::urlencode(fields),
                                    "application/x-www-form-urlencoded", timeout, {{"Accept", "application/json"}},
                                    kMaxAnswerBytes);
  } catch (const platform::net::HttpClientError& e) {
    throw GoogleError(std::string("Google non raggiungibile: ") + e.what());
  }
  Json j = platform::read_json_or_discarded(r.body);
  if (r.status < 200 || r.status >= 300) {
    std::string code = j.is_object() ? text_member(j, "error") : std::string();
    throw GoogleError("Google ha rifiutato la richiesta del token" + (code.empty() ? "" : " (" + code + ")") + ".",
                      r.status);
  }
  if (!j.is_object() || text_member(j, "access_token").empty())
    throw GoogleError("Risposta di Google non valida alla richiesta del token.");
  return j;
}

void apply_token_answer(Token& t, const Json& j) {
  t.access_token = text_member(j, "access_token");
  if (auto rt = text_member(j, "refresh_token"); !rt.empty()) t.refresh_token = rt;
  if (auto sc = text_member(j, "scope"); !sc.empty()) t.scopes = split_scopes(sc);
  t.expiry.reset();
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer()) {
    auto secs = std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, 10LL * 365 * 24 * 3600);
    t.expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(secs);
  }
}

}  // namespace

std::optional<std::string> api_base_from_setting(const std::string& value) {
  std::string s = value;
  while (s.ends_with("/")) s.pop_back();
  if (!is_http_url(s) || s.find_first_of("?#") != std::string::npos) return std::nullopt;
  auto host_start = s.find("://") + 3;
  if (host_start >= s.size()) return std::nullopt;
  return s;
}

CalendarSettings calendar_files() {
  CalendarSettings s;
  fs::path folder = config::installation_config_file().parent_path();
  s.credentials_file = folder / kCredentialsFileName;
  s.token_file = folder / kTokenFileName;
  return s;
}

CalendarSettings load_calendar_settings() {
  CalendarSettings s = calendar_files();
  try {
    YAML::Node root = YAML::LoadFile(config::find_app_config().string());
    YAML::Node google = root.IsMap() ? root["google"] : YAML::Node();
    YAML::Node base = google.IsMap() ? google["calendar_api_base"] : YAML::Node();
    if (base.IsScalar() && !base.Scalar().empty()) {
      if (auto b = api_base_from_setting(base.Scalar())) s.api_base = *b;
      else
        platform::util::log_debug("google.calendar_api_base non valido (" + base.Scalar() +
                                  "): si usa l'indirizzo di Google");
    }
  } catch (const std::exception& e) {
    // The configuration reader has already judged the file at start-up.
    platform::util::log_debug(std::string("Impostazioni di Google Calendar non lette: ") + e.what());
  }
  return s;
}

ClientSecrets read_client_secrets(const fs::path& file) {
  if (!fs::exists(file))
    throw GoogleError("File delle credenziali Google mancante: " + file.filename().string() +
                      " va messo nella cartella config dell'installazione.");
  Json j = platform::read_json_or_discarded(read_small_file(file));
  const Json* client = nullptr;
  if (j.is_object()) {
    for (const char* kind : {"installed", "web"})
      if (auto it = j.find(kind); it != j.end() && it->is_object()) client = &*it;
  }
  ClientSecrets c;
  if (client) {
    c.client_id = text_member(*client, "client_id");
    c.client_secret = text_member(*client, "client_secret");
    c.auth_uri = text_member(*client, "auth_uri");
    c.token_uri = text_member(*client, "token_uri");
  }
  if (c.client_id.empty() || !is_http_url(c.auth_uri) || !is_http_url(c.token_uri))
    throw GoogleError("Il file delle credenziali Google non è nel formato atteso (client_id, auth_uri, token_uri).");
  return c;
}

bool Token::expired(std::chrono::system_clock::time_point now) const {
  // In seconds: a far expiry in the clock's nanoseconds would overflow.
  return expiry && std::chrono::floor<std::chrono::seconds>(now) + std::chrono::minutes(1) >= *expiry;
}

Json token_to_json(const Token& t) {
  Json j = Json::object();
  j["type"] = "authorized_user";
  j["token"] = t.access_token;
  j["refresh_token"] = t.refresh_token ? Json(*t.refresh_token) : Json(nullptr);
  j["token_uri"] = t.token_uri;
  j["client_id"] = t.client_id;
  j["client_secret"] = t.client_secret;
  j["scopes"] = t.scopes;
  j["expiry"] = t.expiry ? Json(format_expiry(*t.expiry)) : Json(nullptr);
  return j;
}

Token token_from_json(const Json& j) {
  if (!j.is_object()) throw GoogleError("Il file del token Google non è valido.");
  Token t;
  t.access_token = text_member(j, "token");
  if (t.access_token.empty()) t.access_token = text_member(j, "access_token");
  if (auto rt = text_member(j, "refresh_token"); !rt.empty()) t.refresh_token = rt;
  t.token_uri = text_member(j, "token_uri");
  t.client_id = text_member(j, "client_id");
  t.client_secret = text_member(j, "client_secret");
  if (auto it = j.find("scopes"); it != j.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_string()) t.scopes.push_back(s.get<std::string>());
  if (auto e = text_member(j, "expiry"); !e.empty()) t.expiry = parse_expiry(e);
  if (t.access_token.empty() && !t.refresh_token) throw GoogleError("Il file del token Google non è valido.");
  return t;
}

std::optional<Token> read_token(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  return token_from_json(platform::read_json_or_discarded(read_small_file(file)));
}

void write_token(const fs::path& file, const Token& t) {
  // Requests refreshing at the same moment each write whole files; the
  // lock only keeps them from sharing a temporary name.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  fs::path tmp = file;
  tmp += ".tmp-" + platform::util::token_hex(6);
  try {
    write_private_file(tmp, token_to_json(t).dump(2) + "\n");
    fs::rename(tmp, file);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

std::string code_challenge(const std::string& verifier) {
  return platform::util::base64url_encode(platform::util::sha256(verifier), false);
}

AuthStart begin_authorisation(const ClientSecrets& client, const std::string& redirect_uri) {
  AuthStart a;
  a.state = platform::util::token_urlsafe(24);
  // 43 to 128 characters of the unreserved set.
  a.code_verifier = platform::util::token_urlsafe(48);
  platform::http::Fields q = {
      {"response_type", "code"},
      {"client_id", client.client_id},
      {"redirect_uri", redirect_uri},
      {"scope", kCalendarScope},
      {"state", a.state},
      {"access_type", "offline"},
      {"include_granted_scopes", "true"},
      {"prompt", "consent"},
      {"code_challenge", code_challenge(a.code_verifier)},
      {"code_challenge_method", "S256"},
  };
  a.url = client.auth_uri + (client.auth_uri.find('?') == std::string::npos ? "?" : "&") + platform::http::urlencode(q);
  return a;
}

Token exchange_code(const ClientSecrets& client, const std::string& code, const std::string& code_verifier,
                    const std::string& redirect_uri, std::chrono::milliseconds timeout) {
  Json j = post_token_form(client.token_uri,
                           {{"grant_type", "authorization_code"},
                            {"code", code},
                            {"client_id", client.client_id},
                            {"client_secret", client.client_secret},
                            {"redirect_uri", redirect_uri},
                            {"code_verifier", code_verifier}},
                           timeout);
  Token t;
  t.token_uri = client.token_uri;
  t.client_id = client.client_id;
  t.client_secret = client.client_secret;
  t.scopes = {kCalendarScope};
  apply_token_answer(t, j);
  return t;
}

void refresh_token(Token& t, std::chrono::milliseconds timeout) {
  if (!t.refresh_token) throw GoogleError("Token Google scaduto e senza token di rinnovo.");
  Json j = post_token_form(t.token_uri,
                           {{"grant_type", "refresh_token"},
                            {"refresh_token", *t.refresh_token},
                            {"client_id", t.client_id},
                            {"client_secret", t.client_secret}},
                           timeout);
  apply_token_answer(t, j);
}

}  // namespace novatrio::google
