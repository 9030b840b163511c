#include "app/api/api_auth.h"

#include <string_view>
#include <vector>

#include "app/api/request_checks.h"
#include "app/core/app.h"
#include "app/core/auth.h"
#include "app/core/registry.h"
#include "platform/util/crypto.h"
#include "platform/util/text.h"
#include "platform/web/error.h"

namespace novatrio::api {

namespace web = platform::web;
using platform::Json;

namespace {

const char kTooManyAttempts[] = "Troppi tentativi di accesso. Riprova tra qualche minuto.";
const char kBadCredentials[] = "Email o password non corretti";

struct Bearer {
  enum Form { missing, malformed, ok } form = missing;
  std::string token;
};

// "Bearer <token>": the header split at white space must give the scheme
// word, in any letter case, and one token.
Bearer read_bearer(const web::Request& req) {
  auto h = req.header("authorization");
  if (!h || h->empty()) return {};
  std::vector<std::string_view> words;
  std::string_view rest = *h;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  while (true) {
    auto start = rest.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    auto end = rest.find_first_of(kSpace, start);
    words.push_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end);
  }
  if (words.size() != 2 || platform::util::ascii_lower(words[0]) != "bearer") return {Bearer::malformed, {}};
  return {Bearer::ok, std::string(words[1])};
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json user_json(const Utente& u, bool with_role) {
  Json j = {{"id", u.id}, {"email", opt(u.email)}, {"nome", opt(u.nome)}, {"cognome", opt(u.cognome)}};
  if (with_role) j["ruolo"] = opt(u.ruolo);
  return j;
}

TokenStore& store(Ctx& c) { return *c.app.state<TokenStore>(); }

// Attempts are counted by address and by client with the web sign-in's
// counters, before the password is checked; an unknown address costs the same
// bcrypt work as a wrong password.
web::Response login(Ctx& c) {
  const Json& body = json_object_body(c.req);
  Json problems = Json::array();
  std::string email = body_text(body, "email", problems);
  std::string password = body_text(body, "password", problems);
  if (!problems.empty()) refuse_invalid(std::move(problems));
  const std::string key = trim(email);
  const std::string client = c.req.remote_address;
  if (!begin_sign_in(c.app.throttles, key, client)) throw web::HttpError(429, kTooManyAttempts);
  auto found = utenti_table().select_one(c.db, "WHERE email = ? ORDER BY id LIMIT 1", email);
  auto refuse = [&](const std::string& line) {
    store(c).log(LogLevel::warning, line);
    throw web::HttpError(401, kBadCredentials);
  };
  if (!found || !found->is_active) {
    verify_dummy(password);
    refuse("Tentativo login fallito: utente " + email + " non trovato");
  }
  if (!verify_password(password, found->password_hash)) refuse("Tentativo login fallito: password errata per " + email);
  sign_in_succeeded(c.app.throttles, key, client);
  auto issued = store(c).create_token(found->id, found->email.value_or(""), kTokenValidityDays, session_stamp(*found));
  store(c).log(LogLevel::info, "Login riuscito per " + email);
  Json out = Json::object();
  out["token"] = issued.token;
  out["user"] = user_json(*found, true);
  out["expires_at"] = iso(issued.entry.expires_at);
  out["message"] = "Login effettuato con successo";
  return web::Response::json(out);
}

// Reads the header itself: a token that no longer verifies can still be
// signed out of.
web::Response logout(Ctx& c) {
  Bearer b = read_bearer(c.req);
  if (b.form == Bearer::missing) throw web::HttpError(401, "Token mancante");
  if (b.form == Bearer::malformed) throw web::HttpError(401, "Formato Authorization header invalido");
  bool revoked = store(c).revoke_token(b.token);
  return web::Response::json(
      {{"message", revoked ? "Logout effettuato con successo" : "Token già revocato o inesistente"}});
}

web::Response logout_all(Ctx& c) {
  std::size_t n = store(c).revoke_all_user_tokens(c.me().id);
  Json out = Json::object();
  out["message"] = "Logout effettuato da tutti i dispositivi";
  out["tokens_revoked"] = n;
  return web::Response::json(out);
}

web::Response verify(Ctx& c) {
  Json out = Json::object();
  out["valid"] = true;
  out["user"] = user_json(c.me(), false);
  return web::Response::json(out);
}

web::Response tokens(Ctx& c) {
  Json list = store(c).get_user_tokens(c.me().id);
  std::size_t count = list.size();
  Json out = Json::object();
  out["tokens"] = std::move(list);
  out["count"] = count;
  return web::Response::json(out);
}

web::Response stats(Ctx& c) {
  if (!c.admin()) throw web::HttpError(403, "Accesso non autorizzato.");
  std::size_t cleaned = store(c).cleanup_expired();
  Json out = Json::object();
  out["active_tokens"] = store(c).get_active_tokens_count();
  out["expired_cleaned"] = cleaned;
  return web::Response::json(out);
}

Json object_schema(Json properties) { return {{"type", "object"}, {"properties", std::move(properties)}}; }

void add_schemas(Catalog& cat) {
  const Json text = {{"type", "string"}};
  const Json integer = {{"type", "integer"}};
  const Json nullable_text = {{"type", "string"}, {"nullable", true}};
  const Json user = object_schema({{"id", integer}, {"email", nullable_text}, {"nome", nullable_text},
                                   {"cognome", nullable_text}, {"ruolo", nullable_text}});
  Json login_request = object_schema({{"email", text}, {"password", text}});
  login_request["required"] = {"email", "password"};
  cat.add_schema("LoginRequest", login_request);
  cat.add_schema("LoginResponse",
                 object_schema({{"token", {{"type", "string"}, {"minLength", 43}, {"maxLength", 43}}},
                                {"user", user},
                                {"expires_at", text},
                                {"message", text}}));
  cat.add_schema("Message", object_schema({{"message", text}}));
  cat.add_schema("LogoutAll", object_schema({{"message", text}, {"tokens_revoked", integer}}));
  cat.add_schema("Verify", object_schema({{"valid", {{"type", "boolean"}}}, {"user", user}}));
  const Json token = object_schema({{"token", {{"type", "string"}, {"description", "i primi 10 caratteri e \"...\""}}},
                                    {"user_id", integer},
                                    {"created_at", text},
                                    {"expires_at", text},
                                    {"last_used", text}});
  cat.add_schema("TokenList", object_schema({{"tokens", {{"type", "array"}, {"items", token}}}, {"count", integer}}));
  cat.add_schema("TokenStats", object_schema({{"active_tokens", integer}, {"expired_cleaned", integer}}));
}

}  // namespace

Utente verify_api_token(App& app, const web::Request& req, platform::sql::Session& db) {
  const web::HeaderList challenge = {{"WWW-Authenticate", "Bearer"}};
  Bearer b = read_bearer(req);
  if (b.form == Bearer::missing) throw web::HttpError(401, "Token di autenticazione mancante", challenge);
  if (b.form == Bearer::malformed)
    throw web::HttpError(401, "Formato Authorization header invalido (usa: Bearer <token>)", challenge);
  auto entry = app.state<TokenStore>()->verify_token(b.token);
  if (!entry) throw web::HttpError(401, "Token invalido o scaduto", challenge);
  auto user = utenti_table().get(db, entry->user_id);
  // Issued before the password changed, or to an earlier holder of the id.
  if (user && !platform::util::constant_time_equal(entry->stamp, session_stamp(*user))) {
    app.state<TokenStore>()->revoke_token(b.token);
    throw web::HttpError(401, "Token invalido o scaduto", challenge);
  }
  if (!user || !user->is_active) throw web::HttpError(401, "Utente non trovato");
  return *user;
}

Utente create_user_with_password(platform::sql::Session& db, const std::string& email, const std::string& password,
                                 const std::string& nome, const std::string& cognome, const std::string& ruolo,
                                 const LogSink& log) {
  Utente u;
  u.email = email;
  u.nome = nome;
  u.cognome = cognome;
  u.ruolo = ruolo;
  u.password_hash = hash_password(password);
  db.begin_write();
  utenti_table().insert(db, u);
  db.commit();
  log(LogLevel::info, "Utente creato: " + email);
  return u;
}

void mount_api_auth(ApiRoutes& r) {
  add_schemas(r.catalog());
  const std::string tag = "Autenticazione";
  auto ok = [](const char* schema, const char* text) { return std::vector<ApiResponse>{{200, text, schema}}; };
  r.add("POST", "/api/auth/login", {}, login, Access::anyone,
        {"Accesso con email e password: un token valido 30 giorni", tag, "LoginRequest",
         {{200, "Accesso riuscito", "LoginResponse"},
          {401, "Email o password non corretti", "Detail"},
          {429, "Troppi tentativi di accesso", "Detail"}}})
      .runs_long()  // bcrypt
      .max_body(kSignInBodyLimit);
  r.add("POST", "/api/auth/logout", {}, logout, Access::anyone,
        {"Revoca il token dell'intestazione Authorization", tag, std::nullopt,
         {{200, "Token revocato, o già assente", "Message"}, {401, "Intestazione mancante o in formato errato", "Detail"}}})
      .max_body(kSignInBodyLimit);
  r.add("POST", "/api/auth/logout-all", {}, logout_all, Access::api,
        {"Revoca tutti i token dell'utente", tag, std::nullopt, ok("LogoutAll", "Token revocati")})
      .max_body(kSignInBodyLimit);
  r.add("GET", "/api/auth/verify", {}, verify, Access::api,
        {"Verifica il token", tag, std::nullopt, ok("Verify", "Token valido")});
  r.add("GET", "/api/auth/tokens", {}, tokens, Access::api,
        {"I token dell'utente, abbreviati", tag, std::nullopt, ok("TokenList", "Token dell'utente")});
  r.add("GET", "/api/auth/stats", {}, stats, Access::api,
        {"Conteggio dei token e pulizia di quelli scaduti (amministratori)", tag, std::nullopt,
         {{200, "Statistiche", "TokenStats"}, {403, "Riservato agli amministratori", "Detail"}}});
}

}  // namespace novatrio::api
