// Forgotten password: a temporary password by mail, stored only once the
// mail server has accepted the message.
//
// The visitor always gets the same answer at about the same cost: the mail
// is sent in the background, its failures go to the server log and the
// operation log, and an unknown address pays for the same hashing.

#include "app/core/app.h"
#include "app/core/auth.h"
#include "app/core/handler.h"
#include "app/mail/routes.h"
#include "app/core/registry.h"
#include "app/mail/email_service.h"
#include "platform/sql/dialect.h"
#include "platform/util/crypto.h"
#include "platform/util/log.h"

namespace novatrio {

namespace web = platform::web;

namespace {

const char kGeneric[] = "Se l'indirizzo è registrato, riceverai a breve una email con una password temporanea.";

// 10 characters from a-z, A-Z, 0-9, each uniform: bytes past the largest
// multiple of 62 are drawn again.
std::string temporary_password() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (out.size() < 10) {
    for (unsigned char b : platform::util::random_bytes(16)) {
      if (b >= 248) continue;  // 248 = 4 * 62
      out += kAlphabet[b % 62];
      if (out.size() == 10) break;
    }
  }
  return out;
}

web::Response page(Ctx& c, jinja::Value error, jinja::Value message, int status) {
  return c.page("password_forgot.html", {{"error", std::move(error)}, {"message", std::move(message)}}, status);
}

// Sends the mail, then stores the hash; a failure leaves the password as it was.
void send_reset(App& app, Utente user, const std::string& temp, const std::string& hash) {
  auto db = app.db->session();
  std::string name = trim(user.nome.value_or("") + " " + user.cognome.value_or(""));
  if (name.empty()) name = *user.email;
  std::string failure;
  try {
    email_service::send_password_reset_email(app, db, *user.email, name, temp);
  } catch (const email_service::EmailConfigurationError& e) {
    failure = std::string("configurazione email incompleta: ") + e.what();
  } catch (const email_service::EmailSendError& e) {
    failure = "invio non riuscito: " + e.sentence();
    if (!e.detail().empty()) failure += " " + e.detail();
  }
  if (!failure.empty()) {
    platform::util::log_error("Password dimenticata per l'utente " + std::to_string(user.id) + ": " + failure);
    log_operazione(db, &user, "reset_password_non_inviato", "Utente", user.id, platform::Json{{"errore", failure}});
    db.commit();
    return;
  }
  auto stored = utenti_table().get(db, user.id);
  if (!stored) return;
  stored->password_hash = hash;
  touch(stored->updated_at);
  utenti_table().update(db, *stored);
  db.commit();
  // The temporary password replaces the old one everywhere at once.
  for (const auto& hook : app.user_access_revoked_hooks) hook(user.id);
}

web::Response request_reset(Ctx& c) {
  std::string email = trim(c.req.form_value("email").value_or(""));
  if (email.empty()) return page(c, "Inserisci un indirizzo email.", nullptr, 400);
  auto& t = c.app.throttles;
  // Past either limit the request does nothing, with the same answer.
  if (!t.reset_by_client.try_acquire(c.req.remote_address)) return page(c, nullptr, kGeneric, 200);
  auto found = utenti_table().select_one(
      c.db, "WHERE email = ? AND " + platform::sql::is_true("is_active") + " ORDER BY id LIMIT 1", email);
  std::string temp = temporary_password();
  std::string hash = hash_password(temp);
  if (found && t.reset_by_email.try_acquire(email)) {
    App& app = c.app;
    app.jobs.post([&app, user = *found, temp, hash] { send_reset(app, user, temp, hash); });
  }
  return page(c, nullptr, kGeneric, 200);
}

web::Response show_form(Ctx& c) { return page(c, nullptr, nullptr, 200); }

}  // namespace

void mount_password(Routes& r) {
  r.get("/password/forgot", show_form, Access::anyone);
  r.post("/password/forgot", request_reset, Access::anyone).runs_long().max_body(kSignInBodyLimit);
}

}  // namespace novatrio
