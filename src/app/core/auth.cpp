#include "app/core/auth.h"

#include <arpa/inet.h>
#include <crypt.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/core/app.h"
#include "platform/sql/dialect.h"
#include "platform/util/crypto.h"
#include "platform/web/error.h"

namespace novatrio {

namespace {
std::atomic<int> g_cost{12};
std::atomic<std::uint64_t> g_password_checks{0};

bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> crypt_with(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return std::nullopt;
  return std::string(out);
}
}  // namespace

void set_password_cost(int cost) { g_cost = cost; }

std::uint64_t password_checks() { return g_password_checks.load(); }

bool begin_sign_in(Throttles& t, const std::string& email, const std::string& client) {
  if (!t.login_by_email.try_acquire(email)) return false;
  if (t.login_by_client.try_acquire(client)) return true;
  t.login_by_email.release(email);
  return false;
}

void sign_in_succeeded(Throttles& t, const std::string& email, const std::string& client) {
  t.login_by_email.clear(email);
  t.login_by_client.release(client);
}

std::string hash_password(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(g_cost.load()), nullptr, 0, setting, sizeof setting))
    throw std::runtime_error("bcrypt: impossibile generare il sale");
  auto h = crypt_with(password, setting);
  if (!h) throw std::runtime_error("bcrypt: hash non riuscito");
  return *h;
}

namespace {
constexpr std::size_t kBcryptMaxBytes = 72;

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}
}  // namespace

std::optional<std::string> password_problem(std::string_view password) {
  if (has_control(password)) return "La password non può contenere caratteri di controllo.";
  if (password.size() > kBcryptMaxBytes)
    return "La password è troppo lunga: al massimo 72 byte (circa 72 lettere senza accenti).";
  return std::nullopt;
}

void verify_dummy(const std::string& password) {
  // Made at the cost in force, so both paths run the same bcrypt work.
  static std::mutex mutex;
  static std::string dummy;
  static int dummy_cost = 0;
  std::string setting;
  {
    std::lock_guard lock(mutex);
    if (dummy_cost != g_cost.load()) {
      dummy_cost = g_cost.load();
      dummy = hash_password("password-che-non-corrisponde-a-nessuno");
    }
    setting = dummy;
  }
  ++g_password_checks;
  crypt_with(password.substr(0, kBcryptMaxBytes), setting);
}

bool verify_password(const std::string& password, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return false;
  const std::string& s = *stored;
  // crypt() stops at a NUL and bcrypt at 72 bytes: such a password would
  // match one that is only its beginning. No password of this form can be set.
  if (password.find('\0') != std::string::npos) return false;
  ++g_password_checks;
  if (s.rfind("$2a$", 0) == 0 || s.rfind("$2b$", 0) == 0 || s.rfind("$2y$", 0) == 0) {
    if (password.size() > kBcryptMaxBytes) return false;
    auto h = crypt_with(password, s);
    return h && platform::util::constant_time_equal(*h, s);
  }
  if (is_hex64(s)) return platform::util::constant_time_equal(platform::util::sha256_hex(password), lower(s));
  return false;
}

namespace {

constexpr std::int64_t kSessionLifetimeSeconds = 14 * 24 * 3600;

std::optional<std::int64_t> session_user_id(const platform::web::Request& req, bool& malformed) {
  malformed = false;
  auto v = req.session.get("user_id");
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (s.empty()) return std::nullopt;
    if (auto i = platform::web::parse_int(s)) return *i;
  }
  malformed = true;
  return std::nullopt;
}

// The session still belongs to this user: signed in less than 14 days ago,
// with the password the user has now.
bool session_current(const platform::web::Request& req, const Utente& u) {
  auto at = req.session.get("login_at");
  auto stamp = req.session.get("stamp");
  if (!at || !at->is_number_integer() || !stamp || !stamp->is_string()) return false;
  std::int64_t age = static_cast<std::int64_t>(std::time(nullptr)) - at->get<std::int64_t>();
  if (age < 0 || age >= kSessionLifetimeSeconds) return false;
  return platform::util::constant_time_equal(stamp->get<std::string>(), session_stamp(u));
}

std::optional<Utente> session_user(const platform::web::Request& req, platform::sql::Session& db, bool& stale) {
  bool malformed = false;
  stale = false;
  auto id = session_user_id(req, malformed);
  if (!id) {
    stale = malformed;
    return std::nullopt;
  }
  auto u = utenti_table().get(db, *id);
  if (!u || !u->is_active || !session_current(req, *u)) {
    stale = true;
    return std::nullopt;
  }
  return u;
}

}  // namespace

// Changes with the password hash and with nothing else.
std::string session_stamp(const Utente& u) {
  return platform::util::sha256_hex("novatrio-session|" + u.password_hash.value_or("")).substr(0, 16);
}

void start_session(platform::web::Request& req, const Utente& user) {
  req.session.clear();
  req.session.set("user_id", user.id);
  req.session.set("login_at", static_cast<std::int64_t>(std::time(nullptr)));
  req.session.set("stamp", session_stamp(user));
}

void refresh_session_stamp(platform::web::Request& req, const Utente& user) {
  req.session.set("stamp", session_stamp(user));
}

void end_session(platform::web::Request& req) {
  req.session.erase("user_id");
  req.session.erase("login_at");
  req.session.erase("stamp");
}

Utente get_current_user(platform::web::Request& req, platform::sql::Session& db) {
  bool stale = false;
  auto u = session_user(req, db, stale);
  if (!u) {
    if (stale) end_session(req);
    throw platform::web::HttpError::redirect("/login", 303);
  }
  return *u;
}

std::optional<Utente> get_logged_in_user(const platform::web::Request& req, platform::sql::Session& db) {
  bool stale = false;
  return session_user(req, db, stale);
}

std::optional<Utente> ensure_initial_admin(platform::sql::Session& db, const std::string& email,
                                           const std::string& password) {
  // The common case reads only: a write transaction on every visit of the
  // sign-in page would queue all of them behind SQLite's one writer.
  const std::string kActiveAdmins = "SELECT COUNT(*) FROM utenti WHERE " + platform::sql::is_true("is_admin") +
                                    " AND " + platform::sql::is_true("is_active");
  if (db.scalar<std::int64_t>(kActiveAdmins) > 0) return std::nullopt;
  db.begin_write();  // the check and the insert decide together
  if (db.scalar<std::int64_t>(kActiveAdmins) > 0) {
    db.rollback();
    return std::nullopt;
  }
  Utente u;
  u.nome = "Amministratore";
  u.cognome = "Novatrio";
  u.email = email;
  u.ruolo = "titolare";
  u.is_admin = true;
  u.is_active = true;
  u.password_hash = hash_password(password);
  try {
    utenti_table().insert(db, u);
    db.commit();
    return u;
  } catch (const platform::sql::Error& e) {
    // The e-mail is taken (say by an inactive user): nothing can be created.
    db.rollback();
    if (!e.is_unique()) throw;
  }
  return std::nullopt;
}

bool admin_ok(platform::sql::Session& db, const std::string& initial_email) {
  auto first = utenti_table().get(db, 1);
  return !(first && first->email && *first->email == initial_email);
}

const platform::sql::Table<AccessoUtente>& accessi_utenti_table() {
  using namespace platform::sql;
  static const Table<AccessoUtente> t{
      "accessi_utenti",
      {
          col("utente_id", &AccessoUtente::utente_id).primary_key().references("utenti", "id", OnDelete::Cascade),
          col("primo_accesso", &AccessoUtente::primo_accesso).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
          col("ultimo_accesso", &AccessoUtente::ultimo_accesso).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      }};
  return t;
}

void record_sign_in(platform::sql::Session& db, std::int64_t utente_id) {
  db.exec("INSERT INTO accessi_utenti (utente_id) VALUES (?) "
          "ON CONFLICT (utente_id) DO UPDATE SET ultimo_accesso = CURRENT_TIMESTAMP",
          utente_id);
  db.commit();
}

bool is_loopback_client(std::string_view address) {
  std::string a(address);
  if (a.size() > 7 && a.rfind("::ffff:", 0) == 0 && a.find('.') != std::string::npos) a = a.substr(7);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, a.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<FirstSignIn> first_sign_in_hint(platform::sql::Session& db, const std::string& initial_email,
                                              const std::function<std::string()>& config_file) {
  auto waiting = db.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM utenti u WHERE u.email = ? AND " + platform::sql::is_true("u.is_admin") + " AND " +
          platform::sql::is_true("u.is_active") +
          " AND NOT EXISTS (SELECT 1 FROM accessi_utenti a WHERE a.utente_id = u.id)",
      initial_email);
  if (waiting == 0) return std::nullopt;
  return FirstSignIn{initial_email, config_file(), "security.initial_admin_password"};
}

}  // namespace novatrio
