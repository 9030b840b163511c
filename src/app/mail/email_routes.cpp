// Mail and PEC settings pages with their test mails.
#include "app/mail/module.h"
#include "app/mail/routes.h"

#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/core/jobs_routes.h"
#include "app/core/crypto_store.h"
#include "app/mail/models_email.h"
#include "app/core/record_io.h"
#include "app/core/registry.h"
#include "app/mail/email_service.h"
#include "app/core/validation.h"
#include "app/core/values.h"

namespace novatrio {

namespace web = platform::web;

namespace {

// Which account a page edits: its field names and texts.
struct Account {
  const char* path;
  const char* tmpl;
  const char* prefix;  // "" or "pec_"
  const char* from_label;  // the sender field's label on the page
  const char* bad_port;
  const char* port_range;
  const char* saved;
  const char* incomplete;
  const char* unreadable;
  const char* subject;
  const char* body;
  const char* sent;
  const char* not_sent;  // the heading above a failed test mail's cause
};

const Account kOrdinary{
    "/email/config",
    "email_config.html",
    "",
    "Mittente",
    "La porta SMTP deve essere un numero intero.",
    "La porta SMTP deve essere un numero tra 1 e 65535.",
    "Configurazione email salvata correttamente.",
    "Configurazione SMTP incompleta. Compila tutti i campi necessari e salva prima di inviare il test.",
    "Impossibile leggere la password SMTP. Verifica e salva nuovamente la configurazione.",
    "Novatrio - Email di prova configurazione SMTP",
    "Questa è una email di prova inviata da Novatrio.\n\n"
    "Se la stai leggendo, la configurazione SMTP è corretta.\n\n"
    "Cordiali saluti,\nNovatrio",
    "Email di prova inviata correttamente all'indirizzo dell'amministratore.",
    "L'email di prova non è stata inviata.",
};

const Account kPec{
    "/pec/config",
    "pec_config.html",
    "pec_",
    "Indirizzo PEC mittente",
    "La porta SMTP PEC deve essere un numero intero.",
    "La porta SMTP PEC deve essere un numero tra 1 e 65535.",
    "Configurazione PEC salvata correttamente.",
    "Configurazione PEC incompleta. Compila tutti i campi necessari e salva prima di inviare il test.",
    "Impossibile leggere la password PEC. Verifica e salva nuovamente la configurazione.",
    "Novatrio - Email di prova configurazione PEC",
    "Questa è una email di prova inviata da Novatrio tramite PEC.\n\n"
    "Se la stai leggendo, la configurazione PEC è corretta.\n\n"
    "Cordiali saluti,\nNovatrio",
    "Email di prova PEC inviata correttamente all'indirizzo dell'amministratore.",
    "L'email di prova PEC non è stata inviata.",
};

bool valid_port(std::int64_t port) { return port >= 1 && port <= 65535; }
// A whole number too large to read is still a port out of range.
bool all_digits(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

const char kNoAdminAddress[] =
    "L'utente amministratore non ha un indirizzo email configurato. Modificalo dal profilo utente.";

// The fields of one account inside the record.
struct Fields {
  std::optional<std::string>* host;
  std::optional<std::int64_t>* port;
  bool* use_tls;
  bool* use_ssl;
  std::optional<std::string>* username;
  std::optional<std::string>* password;
  std::optional<std::string>* from;
};

Fields fields_of(EmailSettings& s, const Account& a) {
  if (a.prefix[0] == '\0')
    return {&s.smtp_host, &s.smtp_port, &s.use_tls, &s.use_ssl, &s.username, &s.password_encrypted, &s.from_address};
  return {&s.pec_smtp_host,  &s.pec_smtp_port,          &s.pec_use_tls,    &s.pec_use_ssl,
          &s.pec_username,   &s.pec_password_encrypted, &s.pec_from_address};
}


// The record with the lowest id, created and stored when there is none.
EmailSettings take_settings(platform::sql::Session& db) {
  if (auto s = first_email_settings(db)) return *s;
  EmailSettings s;
  email_settings_table().insert(db, s);
  db.commit();
  return s;
}

// `settings` is the record, or after a refused save what was typed over it
// (`typed_port`: the port as typed, when it is no number).
web::Response render_account(Ctx& c, const Account& a, const EmailSettings& s, jinja::Value error,
                             jinja::Value message, int status, const std::vector<FieldError>& field_errors = {},
                             const std::optional<std::string>& typed_port = std::nullopt) {
  jinja::Value settings = typed_port ? record_value(email_settings_table(), s, {{a.prefix + std::string("smtp_port"), *typed_port}})
                                     : record_value(email_settings_table(), s);
  jinja::Map ctx{{"settings", std::move(settings)}, {"message", std::move(message)}};
  add_form_errors(ctx, field_errors);
  ctx.set("error", std::move(error));
  return c.page(a.tmpl, std::move(ctx), status);
}

// The fields the test mail needs and that are missing, each with its message.
std::vector<FieldError> missing_for_test(const Account& a, const Fields& f) {
  auto filled = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  const char* kNeeded = "Necessario per inviare l'e-mail di prova.";
  std::string p = a.prefix;
  std::vector<FieldError> out;
  if (!filled(*f.host)) out.push_back({p + "smtp_host", kNeeded});
  if (!*f.port) out.push_back({p + "smtp_port", kNeeded});
  if (!filled(*f.username)) out.push_back({p + "username", kNeeded});
  if (!filled(*f.password)) out.push_back({p + "password", kNeeded});
  if (!filled(*f.from)) out.push_back({p + "from_address", kNeeded});
  return out;
}

// Sends the test mail of the account just saved to the signed-in administrator.
web::Response send_test_mail(Ctx& c, const Account& a, EmailSettings& s) {
  Fields f = fields_of(s, a);
  const Utente& me = c.me();
  if (auto missing = missing_for_test(a, f); !missing.empty())
    return render_account(c, a, s, a.incomplete, nullptr, 400, missing);
  if (!me.email || trim(*me.email).empty()) return render_account(c, a, s, kNoAdminAddress, nullptr, 400);
  std::string plain = decrypt_text(c.app, **f.password);
  if (plain.empty())
    return render_account(c, a, s, a.unreadable, nullptr, 500, {{a.prefix + std::string("password"), a.unreadable}});
  // The mail server may take its time: a job sends, and its page then
  // answers as this post did, with the settings page and the outcome.
  jobs::Spec job("email_prova", "Invio dell'e-mail di prova", a.path, "Torna alla configurazione");
  job.touches = jobs::Touches::nothing;
  job.work = [&a, host = **f.host, port = static_cast<int>(**f.port), tls = *f.use_tls, ssl = *f.use_ssl,
              user = **f.username, plain, from = **f.from, to = *me.email](Progress& progress) {
    progress.step("Invio dell'e-mail di prova a " + to);
    std::optional<std::vector<std::string>> error;
    try {
      email_service::send_email(host, port, tls, ssl, user, plain, from, to, a.subject, a.body);
    } catch (const email_service::EmailSendError& e) {
      error = e.lines();
    }
    jobs::Outcome done;
    done.page = [&a, error](Ctx& c) {
      EmailSettings s = take_settings(c.db);
      if (!error) return render_account(c, a, s, nullptr, a.sent, 200);
      jinja::List lines{jinja::Value(a.not_sent)};
      for (const auto& line : *error) lines.emplace_back(line);
      return render_account(c, a, s, jinja::Value(std::move(lines)), nullptr, 500);
    };
    return done;
  };
  return jobs::start_for_page(c, std::move(job));
}

// A refused save stores nothing and shows the form as typed.
web::Response save_account(Ctx& c, const Account& a) {
  EmailSettings s = take_settings(c.db);
  std::string p = a.prefix;
  auto field = [&](const std::string& name) { return trim(c.req.form_value(p + name).value_or("")); };
  std::string host = field("smtp_host"), port_text = field("smtp_port"), user = field("username"),
              from = field("from_address"), password = field("password");
  std::optional<std::int64_t> port = port_text.empty() ? std::nullopt : web::parse_int(port_text);
  Fields f = fields_of(s, a);
  *f.host = non_empty(host);
  *f.port = port;
  *f.username = non_empty(user);
  *f.from = non_empty(from);
  *f.use_tls = c.req.form_value(p + "use_tls").has_value();
  *f.use_ssl = c.req.form_value(p + "use_ssl").has_value();
  if (!port_text.empty() && !port && !all_digits(port_text))
    return render_account(c, a, s, a.bad_port, nullptr, 400, {{p + "smtp_port", a.bad_port}}, port_text);
  if (!port_text.empty() && (!port || !valid_port(*port)))
    return render_account(c, a, s, a.port_range, nullptr, 400, {{p + "smtp_port", a.port_range}}, port_text);
  if (auto bad = email_field_error(a.from_label, from))
    return render_account(c, a, s, *bad, nullptr, 400, {{p + "from_address", *bad}});
  if (!password.empty()) *f.password = encrypt_text(c.app, password);
  touch(s.updated_at);
  email_settings_table().update(c.db, s);
  c.db.commit();
  if (c.req.form_value("action").value_or("save") != "test") return render_account(c, a, s, nullptr, a.saved, 200);
  return send_test_mail(c, a, s);
}

void mount_account(Routes& r, const Account& a) {
  r.get(a.path, [&a](Ctx& c) { return render_account(c, a, take_settings(c.db), nullptr, nullptr, 200); },
        Access::admin);
  // The test mail waits on the mail server.
  r.post(a.path, [&a](Ctx& c) { return save_account(c, a); }, Access::admin).runs_long();
}

// The accounting area's own page over the same record; `settings` as for
// render_account.
web::Response render_contabilita_config(Ctx& c, const EmailSettings& s, bool saved, jinja::Value error = nullptr,
                                        int status = 200, const std::vector<FieldError>& field_errors = {},
                                        const std::optional<std::string>& typed_port = std::nullopt) {
  jinja::Value settings = typed_port ? record_value(email_settings_table(), s, {{"smtp_port", *typed_port}})
                                     : record_value(email_settings_table(), s);
  jinja::Map ctx{{"settings", std::move(settings)}, {"saved", saved}, {"error", std::move(error)}};
  add_form_errors(ctx, field_errors);
  return c.page("email_config.html", std::move(ctx), status);
}

web::Response show_contabilita_config(Ctx& c) {
  auto found = first_email_settings(c.db);
  EmailSettings s;
  if (found) {
    s = *found;
  } else {
    s.smtp_host = "";
    s.smtp_port = 587;
    s.use_tls = true;
    s.username = "";
    s.from_address = "";
    email_settings_table().insert(c.db, s);
    c.db.commit();
  }
  return render_contabilita_config(c, s, false);
}

web::Response save_contabilita_config(Ctx& c) {
  const web::Request& req = c.req;
  EmailSettings s = take_settings(c.db);
  std::string sender = trim(req.text("sender_email").value_or(""));
  if (auto bad = email_field_error("Mittente", sender)) return render_contabilita_config(c, s, false, *bad, 400);
  s.smtp_host = trim(req.text("smtp_server").value_or(""));
  s.smtp_port = req.integer("smtp_port").value_or(587);
  s.use_tls = req.text("use_tls").has_value();
  s.username = trim(req.text("username").value_or(""));
  if (!valid_port(*s.smtp_port))
    return render_contabilita_config(c, s, false, kOrdinary.port_range, 400, {{"smtp_port", kOrdinary.port_range}},
                                     trim(req.form_value("smtp_port").value_or("")));
  std::string password = req.text("password").value_or("");
  if (!password.empty()) s.password_encrypted = encrypt_text(c.app, password);
  s.from_address = sender;
  touch(s.updated_at);
  email_settings_table().update(c.db, s);
  c.db.commit();
  return render_contabilita_config(c, s, true);
}

void mount_email(Routes& r) {
  mount_account(r, kOrdinary);
  mount_account(r, kPec);
  const std::vector<web::Input> fields = {web::form("smtp_server"), web::form("smtp_port", web::Kind::Int).labelled("Porta"),
                                          web::form("use_tls"),     web::form("username"),
                                          web::form("password"),    web::form("sender_email")};
  r.get("/contabilita/email_config", show_contabilita_config, Access::admin_or_403);
  r.post("/contabilita/email_config", fields, save_contabilita_config, Access::admin_or_403);
}

void declare_mail(App& app) {
  App* self = &app;
  app.home_flags.emplace_back("email_ok", [self](platform::sql::Session& db) { return email_service::email_ok(*self, db); });
  app.home_flags.emplace_back("pec_ok", [](platform::sql::Session& db) { return email_service::pec_ok(db); });
  app.nav_settings.push_back({20, "/email/config", "E-mail"});
  app.nav_settings.push_back({30, "/pec/config", "PEC"});
}

}  // namespace

Module mail_module() {
  return {"email", {email_settings_table()}, declare_mail, [](Routes& r) {
            mount_email(r);
            mount_password(r);
          }};
}

}  // namespace novatrio
