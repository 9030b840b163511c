// Forgotten password: a temporary password by mail, stored only once the
// mail server has accepted the message.
#include "app/app.h"
#include "app/auth.h"
#include "app/registry.h"
#include "app/services/email_service.h"
#include "platform/util/crypto.h"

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

}  // namespace

void mount_password(web::Router& router, App& app) {
  auto page = [&app](const web::Request& req, jinja::Value error, jinja::Value message, int status) {
    return app.page(req, "password_forgot.html", {{"error", std::move(error)}, {"message", std::move(message)}},
                    status);
  };

  router.get("/password/forgot", [page](web::Request& req) { return page(req, nullptr, nullptr, 200); });

  router.post("/password/forgot", [&app, page](web::Request& req) {
    std::string email = trim(req.form_value("email").value_or(""));
    if (email.empty()) return page(req, "Inserisci un indirizzo email.", nullptr, 400);
    auto db = app.db->session();
    auto found = utenti_table().select_one(db, "WHERE email = ? AND is_active = 1 ORDER BY id LIMIT 1", email);
    if (!found) return page(req, nullptr, kGeneric, 200);
    Utente user = *found;
    std::string temp = temporary_password();
    std::string hash = hash_password(temp);
    std::string name = trim(user.nome.value_or("") + " " + user.cognome.value_or(""));
    if (name.empty()) name = *user.email;
    try {
      email_service::send_password_reset_email(app, db, *user.email, name, temp);
    } catch (const email_service::EmailConfigurationError&) {
      return page(req, "La configurazione email non è completa. Contatta l'amministratore.", nullptr, 500);
    } catch (const email_service::EmailSendError&) {
      return page(req, "Errore durante l'invio dell'email. Verifica la configurazione SMTP.", nullptr, 500);
    }
    user.password_hash = hash;
    touch(user.updated_at);
    utenti_table().update(db, user);
    db.commit();
    return page(req, nullptr, kGeneric, 200);
  }).runs_long();
}

}  // namespace novatrio
