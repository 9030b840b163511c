// Sign-in, sign-out and the users pages.

#include "app/core/app.h"
#include "app/core/auth.h"
#include "app/core/config/settings.h"
#include "app/core/handler.h"
#include "app/core/routes.h"
#include "app/core/record_io.h"
#include "app/core/registry.h"
#include "app/core/validation.h"
#include "platform/util/log.h"
#include "platform/sql/dialect.h"

namespace novatrio {

namespace web = platform::web;

namespace {

// The data fields of both user forms (not the flags, not the password).
const std::vector<FormField>& user_fields() {
  static const std::vector<FormField> fields = [] {
    std::vector<FormField> f = {{"email", FormRule::trimmed}};
    for (const char* k : {"ruolo", "nome", "cognome", "denominazione", "telefono", "telefono_mobile", "pec",
                          "indirizzo", "cap", "citta", "partita_iva", "albo_numero"})
      f.push_back({k, FormRule::text_or_null});
    for (const char* k : {"provincia", "codice_fiscale", "albo_provincia"}) f.push_back({k, FormRule::upper_or_null});
    f.push_back({"albo_data_iscrizione", FormRule::date_or_null});
    return f;
  }();
  return fields;
}

std::string posted(const web::Request& req, const char* name) { return trim(req.form_value(name).value_or("")); }

// E-mail fields end up in mail envelopes: no line breaks or other control characters.
std::optional<FieldError> address_problem(const web::Request& req) {
  for (const auto& [field, label] : {std::pair{"email", "E-mail"}, std::pair{"pec", "PEC"}})
    if (auto e = email_field_error(label, posted(req, field))) return FieldError{field, *e};
  return std::nullopt;
}

// The refusals of the fields (a refused field keeps its stored value).
std::vector<FieldError> apply_fields(Utente& u, const web::Request& req) {
  return apply_form(utenti_table(), u, req, user_fields());
}

// The «Attivo» switch follows a hidden "0" of the same name, so that an
// unticked box still says so: the last value decides. A form without the
// field (or with it empty) leaves the state as it was.
void apply_flags(Utente& u, const web::Request& req) {
  u.is_admin = !posted(req, "is_admin").empty();
  auto active = req.form_values("is_active");
  if (!active.empty()) u.is_active = trim(active.back()) != "0";
}

// Whatever still carries the user's earlier access ends it.
void access_revoked(Ctx& c, std::int64_t user_id) {
  for (const auto& hook : c.app.user_access_revoked_hooks) hook(user_id);
}

}  // namespace

namespace {

const char kTooManyAttempts[] = "Troppi tentativi di accesso. Riprova tra qualche minuto.";

// The first sign-in's hint, for a visitor on the server's own machine.
jinja::Value first_sign_in(Ctx& c) {
  if (!is_loopback_client(c.req.remote_address)) return nullptr;
  auto hint = first_sign_in_hint(c.db, c.app.settings.security.initial_admin_email,
                                 [] { return config::find_app_config().string(); });
  if (!hint) return nullptr;
  return jinja::Map{{"email", hint->email}, {"file", hint->file}, {"chiave", hint->key}};
}

web::Response login_page(Ctx& c, jinja::Value error, const std::string& email, int status) {
  return c.page("login.html", {{"error", std::move(error)}, {"email", email}, {"primo_accesso", first_sign_in(c)}},
                status);
}

web::Response show_login(Ctx& c) {
  const auto& sec = c.app.settings.security;
  // Like every new user, the initial administrator joins what the modules
  // give new users (the office's general chat channel).
  if (auto created = ensure_initial_admin(c.db, sec.initial_admin_email, sec.initial_admin_password))
    for (const auto& hook : c.app.user_created_hooks) hook(c.db, *created);
  if (get_logged_in_user(c.req, c.db)) return web::Response::redirect("/ui", 303);
  return login_page(c, nullptr, "", 200);
}

// Each attempt is counted, by address and by client, before its password is
// checked; a success clears the address's count.
web::Response sign_in(Ctx& c) {
  std::string email = trim(c.req.text("email").value_or(""));
  std::string password = c.req.text("password").value_or("");
  const std::string client = c.req.remote_address;
  if (!begin_sign_in(c.app.throttles, email, client)) return login_page(c, kTooManyAttempts, email, 429);
  auto found = utenti_table().select(
      c.db, "WHERE email = ? AND " + platform::sql::is_true("is_active") + " ORDER BY id LIMIT 1", email);
  bool ok = false;
  if (found.empty()) verify_dummy(password);
  else ok = verify_password(password, found.front().password_hash);
  if (!ok) return login_page(c, "Credenziali non valide o utente non attivo.", email, 400);
  sign_in_succeeded(c.app.throttles, email, client);
  try {
    record_sign_in(c.db, found.front().id);
  } catch (const std::exception& e) {
    // The sign-in goes on; only the first sign-in's hint may stay longer.
    platform::util::log_error(std::string("accesso non registrato: ") + e.what());
  }
  start_session(c.req, found.front());
  return web::Response::redirect("/ui", 303);
}

web::Response sign_out(Ctx& c) {
  end_session(c.req);
  return web::Response::redirect("/login", 303);
}

web::Response own_profile(Ctx& c) {
  return web::Response::redirect("/utenti/" + std::to_string(c.me().id) + "/edit", 303);
}

web::Response users_list(Ctx& c) {
  jinja::List list;
  for (const auto& u : utenti_table().select(c.db, "ORDER BY cognome ASC, nome ASC, id ASC"))
    list.push_back(user_value(u));
  return c.page("utenti_list.html", {{"utenti", jinja::Value(std::move(list))}});
}

// The form with the user shown (as typed, after a refusal) and the refusal,
// at the top and beside its field.
web::Response form_page(Ctx& c, const char* mode, const Utente& shown, bool unsaved,
                        const std::optional<FieldError>& error, int status) {
  jinja::Value utente = unsaved ? user_value(shown, {{"id", nullptr}}) : user_value(shown);
  jinja::Map ctx{{"mode", mode}, {"utente", utente}};
  add_form_errors(ctx, error ? std::vector<FieldError>{*error} : std::vector<FieldError>{});
  ctx.set("error", error ? jinja::Value(error->message) : jinja::Value(nullptr));
  return c.page("utenti_form.html", std::move(ctx), status);
}

web::Response new_user_form(Ctx& c) { return form_page(c, "create", Utente{}, true, std::nullopt, 200); }

web::Response create_user(Ctx& c) {
  Utente u;
  const auto field_errors = apply_fields(u, c.req);
  apply_flags(u, c.req);
  const std::string email = *u.email;
  auto refuse = [&](const FieldError& error) {
    Utente shown = u;
    shown.albo_data_iscrizione.reset();
    return form_page(c, "create", shown, true, error, 400);
  };
  const FieldError duplicate{"email", "Esiste già un utente con questa email."};
  if (email.empty()) return refuse({"email", "L'email è obbligatoria."});
  if (auto problem = address_problem(c.req)) return refuse(*problem);
  if (!field_errors.empty()) return refuse(field_errors.front());
  // An administrator may set the password; empty gives the office's initial one.
  const std::string password = c.req.form_value("password").value_or("");
  if (auto problem = password_problem(password)) return refuse({"password", *problem});
  if (!utenti_table().select(c.db, "WHERE email = ? LIMIT 1", email).empty()) return refuse(duplicate);
  u.password_hash = hash_password(password.empty() ? c.app.settings.security.new_user_password : password);
  try {
    utenti_table().insert(c.db, u);
    c.db.commit();
  } catch (const platform::sql::Error& e) {
    if (!e.is_unique()) throw;
    return refuse(duplicate);  // created meanwhile by someone else
  }
  for (const auto& hook : c.app.user_created_hooks) hook(c.db, u);
  return web::Response::redirect("/utenti?created=1", 303);
}

// An administrator edits anyone, a user only themselves.
Utente load_for_edit(Ctx& c) {
  std::int64_t uid = c.req.path_int("uid");
  if (!c.admin() && c.me().id != uid) throw web::HttpError::redirect("/ui", 303);
  auto target = utenti_table().get(c.db, uid);
  if (!target) throw web::HttpError::redirect("/utenti", 303);
  return *target;
}

web::Response edit_user_form(Ctx& c) { return form_page(c, "edit", load_for_edit(c), false, std::nullopt, 200); }

// A refusal shows the form as typed (never the password); nothing is stored.
// An administrator cannot deactivate themselves, nor the last active
// administrator (decided inside the write, so that two administrators
// deactivating each other cannot both succeed).
web::Response update_user(Ctx& c) {
  Utente u = load_for_edit(c);
  const auto field_errors = apply_fields(u, c.req);
  if (c.admin()) apply_flags(u, c.req);
  const std::string email = u.email.value_or("");
  const std::string password = c.req.form_value("password").value_or("");
  auto refuse = [&](const FieldError& error) { return form_page(c, "edit", u, false, error, 400); };
  const FieldError duplicate{"email", "Esiste già un altro utente con questa email."};
  if (email.empty()) return refuse({"email", "L'email è obbligatoria."});
  if (auto problem = address_problem(c.req)) return refuse(*problem);
  if (!field_errors.empty()) return refuse(field_errors.front());
  if (auto problem = password_problem(password)) return refuse({"password", *problem});
  if (!u.is_active && u.id == c.me().id) return refuse({"is_active", "Non puoi disattivare il tuo utente."});
  if (!utenti_table().select(c.db, "WHERE email = ? AND id <> ? LIMIT 1", email, u.id).empty())
    return refuse(duplicate);
  if (!password.empty()) u.password_hash = hash_password(password);
  touch(u.updated_at);
  bool deactivated = false;
  try {
    c.db.begin_write();
    auto stored = utenti_table().get(c.db, u.id);
    if (!stored) throw web::HttpError::redirect("/utenti", 303);
    deactivated = stored->is_active && !u.is_active;
    if (deactivated && stored->is_admin &&
        c.db.scalar<std::int64_t>("SELECT COUNT(*) FROM utenti WHERE " + platform::sql::is_true("is_admin") + " AND " +
                                      platform::sql::is_true("is_active") + " AND id <> ?",
                                  u.id) == 0) {
      c.db.rollback();
      return refuse({"is_active", "Non si può disattivare l'ultimo amministratore attivo."});
    }
    utenti_table().update(c.db, u);
    c.db.commit();
  } catch (const platform::sql::Error& e) {
    if (!e.is_unique()) throw;
    c.db.rollback();
    return refuse(duplicate);
  }
  if (deactivated || !password.empty()) access_revoked(c, u.id);
  // A new password ends the user's other sessions; the one that set it goes on.
  if (u.id == c.me().id) refresh_session_stamp(c.req, u);
  return web::Response::redirect(c.admin() ? "/utenti?updated=1" : "/ui", 303);
}

}  // namespace

void mount_utenti(Routes& r) {
  const std::vector<web::Input> credentials = {web::form("email"), web::form("password")};
  r.get("/login", show_login, Access::anyone);
  // Password hashing runs off the connection loops.
  r.post("/login", credentials, sign_in, Access::visitor).runs_long().max_body(kSignInBodyLimit);
  r.get("/logout", sign_out, Access::anyone);
  r.get("/utente/profilo", own_profile, Access::signed_in);
  r.get("/utenti", users_list, Access::admin);
  r.get("/utenti/new", new_user_form, Access::admin);
  r.post("/utenti/new", create_user, Access::admin).runs_long();
  r.get("/utenti/{uid:int}/edit", edit_user_form, Access::signed_in);
  r.post("/utenti/{uid:int}/edit", update_user, Access::signed_in).runs_long();
}

}  // namespace novatrio
