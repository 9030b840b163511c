#pragma once
// Password hashes and the session guard.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/models.h"
#include "platform/sql/db.h"
#include "platform/web/request.h"
#include "platform/web/router.h"

namespace novatrio {

struct Throttles;

// bcrypt ($2b$) of the UTF-8 password.
std::string hash_password(const std::string& password);
// The Italian message when a password cannot be set (control characters,
// more than bcrypt's 72 bytes), else nothing.
std::optional<std::string> password_problem(std::string_view password);
// The work of verify_password against a fixed hash, for an address that
// matched no user: sign-in then takes as long whether the address exists.
void verify_dummy(const std::string& password);
// bcrypt ($2a$/$2b$/$2y$), or the legacy 64-hex SHA-256 form; anything else is false.
bool verify_password(const std::string& password, const std::optional<std::string>& stored);
// bcrypt cost: 12 in service; tests lower it to stay fast.
void set_password_cost(int cost);
// Passwords checked against a hash (verify_password, verify_dummy) since the
// process started: what throttling lets through, counted without timing.
std::uint64_t password_checks();

// Counts a sign-in attempt against the limits of its address and of its
// client before any password is checked, each in one step: of parallel
// guesses no more than a limit reach the hash. False, counting nothing, when
// either limit is reached.
bool begin_sign_in(Throttles& t, const std::string& email, const std::string& client);
// The right password: the address's count is cleared, and the attempt no
// longer counts against the client.
void sign_in_succeeded(Throttles& t, const std::string& email, const std::string& client);

// Signs the user in on this request's session: the id, the sign-in time (the
// session ends 14 days later, however much it is used) and a stamp of the
// password hash (a changed password ends the user's other sessions).
void start_session(platform::web::Request& req, const Utente& user);
// The stamp a session (or a REST token) carries: it changes with the
// password hash, so that a new password, or another user given the same id
// after a restore, no longer matches.
std::string session_stamp(const Utente& user);
// After the user changed their own password: this session goes on.
void refresh_session_stamp(platform::web::Request& req, const Utente& user);
void end_session(platform::web::Request& req);

// The signed-in active user, or a 303 to /login (clearing a stale user_id).
Utente get_current_user(platform::web::Request& req, platform::sql::Session& db);
// The signed-in active user, if any; the session is left unchanged.
std::optional<Utente> get_logged_in_user(const platform::web::Request& req, platform::sql::Session& db);

// Creates the initial administrator when no user is both admin and active;
// returns it when it was created now.
std::optional<Utente> ensure_initial_admin(platform::sql::Session& db, const std::string& email,
                                           const std::string& password);

// Home-page flag: false while user 1 still has the initial administrator's e-mail.
bool admin_ok(platform::sql::Session& db, const std::string& initial_email);

// Sign-ins per user (table accessi_utenti): when a user first and last
// signed in through the sign-in page. A user without a row never has.
struct AccessoUtente {
  std::int64_t utente_id = 0;
  std::string primo_accesso;
  std::string ultimo_accesso;
};
const platform::sql::Table<AccessoUtente>& accessi_utenti_table();
// Records a successful sign-in and commits it.
void record_sign_in(platform::sql::Session& db, std::int64_t utente_id);

// The address of a client on this very machine (127.0.0.0/8, ::1, and
// 127.x written as an IPv6-mapped address).
bool is_loopback_client(std::string_view address);

// While the initial administrator (active, with the configured e-mail) has
// never signed in: where its password is (the file is asked of
// `config_file` only then), to show on the sign-in page of the server's own
// machine. Never the password itself.
struct FirstSignIn {
  std::string email;
  std::string file;
  std::string key;
};
std::optional<FirstSignIn> first_sign_in_hint(platform::sql::Session& db, const std::string& initial_email,
                                              const std::function<std::string()>& config_file);

}  // namespace novatrio
