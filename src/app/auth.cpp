/*
 * Hashes and checks passwords, resolves the session's user_id to an active user row, and creates a
 * first administrator when no active one exists. New hashes are bcrypt, while verification also
 * accepts a bare SHA-256 hex digest. Both session lookups share one parser and read the user again
 * on each call, so deactivating an account takes effect at its next lookup. The bcrypt cost is the
 * only state kept here.
 */
#include "app/auth.h"

#include <crypt.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "platform/util/crypto.h"
#include "platform/web/error.h"

namespace novatrio {

namespace {
// Used for new hashes only: verification takes the cost from the stored hash, so changing this
// leaves existing passwords valid.
std::atomic<int> g_cost{12};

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
  // On the heap because crypt_data is tens of kilobytes.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // libcrypt reports failure as null or as a string starting with '*', which must never be stored
  // or compared as a hash.
  if (!out || out[0] == '*') return std::nullopt;
  return std::string(out);
}
}  // namespace

void set_password_cost(int cost) { g_cost = cost; }

std::string hash_password(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With null random bytes, libcrypt draws the salt from the system itself.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(g_cost.load()), nullptr, 0, setting, sizeof setting))
    throw std::runtime_error("bcrypt: impossibile generare il sale");
  auto h = crypt_with(password, setting);
  if (!h) throw std::runtime_error("bcrypt: hash non riuscito");
  return *h;
}

bool verify_password(const std::string& password, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return false;
  const std::string& s = *stored;
  if (s.rfind("$2a$", 0) == 0 || s.rfind("$2b$", 0) == 0 || s.rfind("$2y$", 0) == 0) {
    // The stored hash doubles as the setting: its prefix, cost and salt make the same password
    // reproduce the whole string.
    auto h = crypt_with(password, s);
    return h && platform::util::constant_time_equal(*h, s);
  }
  if (is_hex64(s)) return platform::util::constant_time_equal(platform::util::sha256_hex(password), lower(s));
  return false;
}

namespace {
// Absent, null and empty values mean nobody is signed in; malformed is set only for unusable ones,
// so "42" gives 42 but "abc" or a boolean sets it.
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
}  // namespace

Utente get_current_user(platform::web::Request& req, platform::sql::Session& db) {
  bool malformed = false;
  auto id = session_user_id(req, malformed);
  if (!id) {
    if (malformed) req.session.erase("user_id");
    throw platform::web::HttpError::redirect("/login", 303);
  }
  auto u = utenti_table().get(db, *id);
  if (!u || !u->is_active) {
    req.session.erase("user_id");
    throw platform::web::HttpError::redirect("/login", 303);
  }
  return *u;
}

// Unlike get_current_user, it neither redirects nor alters the session.
std::optional<Utente> get_logged_in_user(platform::web::Request& req, platform::sql::Session& db) {
  bool malformed = false;
  auto id = session_user_id(req, malformed);
  if (!id) return std::nullopt;
  auto u = utenti_table().get(db, *id);
  if (!u || !u->is_active) return std::nullopt;
  return u;
}

void ensure_initial_admin(platform::sql::Session& db, const std::string& email, const std::string& password) {
  // A plain read first: the sign-in page asks on every request, and a write
  // transaction each time made all of them wait for one another.
  if (db.scalar<std::int64_t>("SELECT COUNT(*) FROM utenti WHERE is_admin = 1 AND is_active = 1") > 0) return;
  db.begin();  // the check and the insert decide together
  auto n = db.scalar<std::int64_t>("SELECT COUNT(*) FROM utenti WHERE is_admin = 1 AND is_active = 1");
  if (n > 0) {
    db.rollback();
    return;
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
  } catch (const platform::sql::Error& e) {
    // The e-mail is taken (say by an inactive user): nothing can be created.
    db.rollback();
    // Only the duplicate is swallowed; other database errors reach the caller after the rollback.
    if (!e.is_unique()) throw;
  }
}

// False only while user 1 still has initial_email; a missing row or a null e-mail gives true.
bool admin_ok(platform::sql::Session& db, const std::string& initial_email) {
  auto first = utenti_table().get(db, 1);
  return !(first && first->email && *first->email == initial_email);
}

}  // namespace novatrio
