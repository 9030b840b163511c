// Sign-in, sign-out and the users pages.
#include "app/app.h"
#include "app/auth.h"
#include "app/registry.h"

namespace novatrio {

namespace web = platform::web;

namespace {

// Keeps blank form fields out of the database as null instead of empty strings.
std::optional<std::string> or_null(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The posted user fields, trimmed, each absent field empty.
struct UserForm {
  std::map<std::string, std::string> f;
  // An unknown key reads as blank, so a misspelt field name does not fail, it just looks empty.
  std::string get(const std::string& k) const {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  }
};

// The field lists and text_member must be kept in step. A name used here or in kUpperFields has to
// be in kAllFields to be read from the post, and in text_member, or apply_fields dereferences a
// null pointer. The email, the flags and the date appear only in kAllFields because they have
// their own handling.
const char* const kTextFields[] = {"ruolo", "nome", "cognome", "denominazione", "telefono", "telefono_mobile", "pec",
                                   "indirizzo", "cap", "citta", "partita_iva", "albo_numero"};
// Stored in capitals: "rm" becomes "RM".
const char* const kUpperFields[] = {"provincia", "codice_fiscale", "albo_provincia"};
const char* const kAllFields[] = {"email", "ruolo", "is_admin", "is_active", "nome", "cognome", "denominazione",
                                  "telefono", "telefono_mobile", "pec", "indirizzo", "cap", "citta", "provincia",
                                  "codice_fiscale", "partita_iva", "albo_numero", "albo_provincia",
                                  "albo_data_iscrizione"};

// The password is not among these fields, since trimming would change it; the edit route reads it
// on its own.
UserForm read_form(const web::Request& req) {
  UserForm u;
  for (const char* k : kAllFields) u.f[k] = trim(req.form_value(k).value_or(""));
  return u;
}

// Returns a pointer into u, valid only as long as u is, or nullptr for a name it does not know.
std::optional<std::string>* text_member(Utente& u, std::string_view k) {
  if (k == "ruolo") return &u.ruolo;
  if (k == "nome") return &u.nome;
  if (k == "cognome") return &u.cognome;
  if (k == "denominazione") return &u.denominazione;
  if (k == "telefono") return &u.telefono;
  if (k == "telefono_mobile") return &u.telefono_mobile;
  if (k == "pec") return &u.pec;
  if (k == "indirizzo") return &u.indirizzo;
  if (k == "cap") return &u.cap;
  if (k == "citta") return &u.citta;
  if (k == "partita_iva") return &u.partita_iva;
  if (k == "albo_numero") return &u.albo_numero;
  if (k == "provincia") return &u.provincia;
  if (k == "codice_fiscale") return &u.codice_fiscale;
  if (k == "albo_provincia") return &u.albo_provincia;
  return nullptr;
}

// Writes the form's data fields (not the flags, not the password) into the user.
void apply_fields(Utente& u, const UserForm& form) {
  // Set without or_null; both routes refuse an empty email before they save.
  u.email = form.get("email");
  for (const char* k : kTextFields) *text_member(u, k) = or_null(form.get(k));
  for (const char* k : kUpperFields) *text_member(u, k) = or_null(ascii_upper(form.get(k)));
  u.albo_data_iscrizione = platform::util::parse_iso_date(form.get("albo_data_iscrizione"));
}

void apply_flags(Utente& u, const UserForm& form) {
  // A box that is not ticked sends no field at all, so any text that is not blank counts as
  // ticked.
  u.is_admin = !form.get("is_admin").empty();
  // A user saved from the form is always active, whatever the box says.
  u.is_active = true;
}

// Access to a users page: signed in, and admin when asked; otherwise the
// redirect the pages use.
Utente require_user(web::Request& req, platform::sql::Session& db, bool admin) {
  auto u = get_logged_in_user(req, db);
  // Refusals are thrown, so a handler that gets past this call has a user and needs no check of
  // its own.
  if (!u) throw web::HttpError::redirect("/login", 303);
  if (admin && !u->is_admin) throw web::HttpError::redirect("/ui", 303);
  return *u;
}

}  // namespace

// The handlers keep references to app and its settings, so app must outlive the router. Each
// request opens its own database session.
void mount_utenti(web::Router& router, App& app) {
  const auto& sec = app.settings.security;

  router.get("/login", [&app, &sec](web::Request& req) {
    auto db = app.db->session();
    ensure_initial_admin(db, sec.initial_admin_email, sec.initial_admin_password);
    if (get_logged_in_user(req, db)) return web::Response::redirect("/ui", 303);
    return app.page(req, "login.html", {{"error", nullptr}});
  });

  router.post("/login", {web::form("email"), web::form("password")}, [&app](web::Request& req) {
    auto db = app.db->session();
    std::string email = trim(req.text("email").value_or(""));
    std::string password = req.text("password").value_or("");
    auto found = utenti_table().select(db, "WHERE email = ? AND is_active = 1 ORDER BY id LIMIT 1", email);
    // An unknown email, an inactive user and a wrong password get the same answer, so it does not
    // reveal which one it was. The empty test has to come first, as front() needs a row.
    if (found.empty() || !verify_password(password, found.front().password_hash))
      return app.page(req, "login.html", {{"error", "Credenziali non valide o utente non attivo."}}, 400);
    // Only the id is kept in the session, under the key that /logout erases.
    req.session.set("user_id", found.front().id);
    return web::Response::redirect("/ui", 303);
  });

  router.get("/logout", [](web::Request& req) {
    req.session.erase("user_id");
    return web::Response::redirect("/login", 303);
  });

  // A fixed address for one's own edit page, which load_for_edit opens to users who are not admins
  // too.
  router.get("/utente/profilo", [&app](web::Request& req) {
    auto db = app.db->session();
    Utente me = require_user(req, db, false);
    return web::Response::redirect("/utenti/" + std::to_string(me.id) + "/edit", 303);
  });

  router.get("/utenti", [&app](web::Request& req) {
    auto db = app.db->session();
    Utente me = require_user(req, db, true);
    jinja::List list;
    for (const auto& u : utenti_table().select(db, "ORDER BY cognome ASC, nome ASC, id ASC"))
      list.push_back(record_value(utenti_table(), u));
    return app.page(req, "utenti_list.html",
                    {{"current_user", record_value(utenti_table(), me)}, {"utenti", jinja::Value(std::move(list))}});
  });

  // Renders the form for create and edit, both when first opened and after a refused post. It is a
  // local of this function, so the handlers capture it by copy; a reference would dangle once
  // mounting is over.
  auto form_page = [&app](const web::Request& req, const Utente& me, const char* mode, const Utente& shown,
                          bool unsaved, jinja::Value error, int status) {
    // A user not yet stored is shown with a null id, not with the default one of a fresh Utente.
    jinja::Value utente =
        unsaved ? record_value(utenti_table(), shown, {{"id", nullptr}}) : record_value(utenti_table(), shown);
    return app.page(req, "utenti_form.html",
                    {{"mode", mode},
                     {"utente", utente},
                     {"error", std::move(error)},
                     {"current_user", record_value(utenti_table(), me)}},
                    status);
  };

  router.get("/utenti/new", [&app, form_page](web::Request& req) {
    auto db = app.db->session();
    Utente me = require_user(req, db, true);
    return form_page(req, me, "create", Utente{}, true, nullptr, 200);
  });

  router.post("/utenti/new", [&app, &sec, form_page](web::Request& req) {
    auto db = app.db->session();
    Utente me = require_user(req, db, true);
    UserForm form = read_form(req);
    Utente u;
    apply_fields(u, form);
    apply_flags(u, form);
    // Shows the form again with what was typed, so nothing but the registration date has to be
    // entered twice.
    auto refuse = [&](const char* message) {
      Utente shown = u;
      shown.albo_data_iscrizione.reset();
      return form_page(req, me, "create", shown, true, message, 400);
    };
    if (form.get("email").empty()) return refuse("L'email è obbligatoria.");
    if (!utenti_table().select(db, "WHERE email = ? LIMIT 1", form.get("email")).empty())
      return refuse("Esiste già un utente con questa email.");
    // New accounts start with the password from the settings; the create route reads none from the
    // form.
    u.password_hash = hash_password(sec.new_user_password);
    try {
      utenti_table().insert(db, u);
      db.commit();
    } catch (const platform::sql::Error& e) {
      if (!e.is_unique()) throw;
      return refuse("Esiste già un utente con questa email.");  // created meanwhile by someone else
    }
    // Hooks run after the commit, so a refused insert does not reach them, and a hook that throws
    // leaves the user in place.
    for (const auto& hook : app.user_created_hooks) hook(db, u);
    return web::Response::redirect("/utenti?created=1", 303);
  });

  // Fills me and returns the user to edit. Admins may open anyone, others only themselves; all
  // other cases leave by a thrown redirect, so callers can dereference the result.
  auto load_for_edit = [&app](web::Request& req, platform::sql::Session& db, Utente& me) -> std::optional<Utente> {
    me = require_user(req, db, false);
    std::int64_t uid = req.path_int("uid");
    if (!me.is_admin && me.id != uid) throw web::HttpError::redirect("/ui", 303);
    auto target = utenti_table().get(db, uid);
    if (!target) throw web::HttpError::redirect("/utenti", 303);
    return target;
  };

  router.get("/utenti/{uid:int}/edit", [&app, form_page, load_for_edit](web::Request& req) {
    auto db = app.db->session();
    Utente me;
    auto target = load_for_edit(req, db, me);
    return form_page(req, me, "edit", *target, false, nullptr, 200);
  });

  router.post("/utenti/{uid:int}/edit", [&app, form_page, load_for_edit](web::Request& req) {
    auto db = app.db->session();
    Utente me;
    Utente u = *load_for_edit(req, db, me);
    UserForm form = read_form(req);
    std::string email = form.get("email");
    // The fields are applied only after the checks, so a refusal here shows the user as stored,
    // not as typed.
    if (email.empty()) return form_page(req, me, "edit", u, false, "L'email è obbligatoria.", 400);
    // The user's own row is left out, otherwise saving with an unchanged email would be refused.
    if (!utenti_table().select(db, "WHERE email = ? AND id <> ? LIMIT 1", email, u.id).empty())
      return form_page(req, me, "edit", u, false, "Esiste già un altro utente con questa email.", 400);
    apply_fields(u, form);
    // Without this condition a user could become admin by posting is_admin for their own account.
    if (me.is_admin) apply_flags(u, form);
    // Taken untrimmed, as /login takes it. A blank one keeps the current hash.
    std::string password = req.form_value("password").value_or("");
    if (!password.empty()) u.password_hash = hash_password(password);
    touch(u.updated_at);
    try {
      utenti_table().update(db, u);
      db.commit();
    } catch (const platform::sql::Error& e) {
      if (!e.is_unique()) throw;
      // By now u holds the refused input, so the stored row is read again for the page; u is used
      // only if that row is gone.
      auto stored = utenti_table().get(db, u.id);
      return form_page(req, me, "edit", stored ? *stored : u, false, "Esiste già un altro utente con questa email.", 400);
    }
    // The users list is for admins, so others go straight to /ui.
    return web::Response::redirect(me.is_admin ? "/utenti?updated=1" : "/ui", 303);
  });
}

}  // namespace novatrio
