#include "app/core/error_pages.h"

#include <algorithm>

#include "app/core/app.h"
#include "app/core/auth.h"
#include "app/core/database.h"
#include "platform/util/text.h"

namespace novatrio {

namespace web = platform::web;
using platform::Json;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The server's own reasons, as the platform words them.
std::optional<std::string> italian_reason(const std::string& detail) {
  static const std::pair<const char*, const char*> kReasons[] = {
      {"Not Found", "L'elemento richiesto non esiste, oppure è stato eliminato."},
      {"Method Not Allowed", "Questa operazione non si può eseguire da questo indirizzo."},
      {"Bad Request", "La richiesta non è valida."},
      {"Request Entity Too Large", "I dati inviati sono troppo grandi."},
      {"Internal Server Error",
       "Si è verificato un errore imprevisto. Riprova; se il problema si ripete, avvisa l'amministratore."},
      {"Service Unavailable", "Il servizio non è disponibile in questo momento. Riprova tra qualche istante."},
      {"Not Implemented", "Questa richiesta non è supportata."},
  };
  for (const auto& [english, italian] : kReasons)
    if (detail == english) return italian;
  return std::nullopt;
}

// The causes the server reports on its own, for pages and JSON alike.
std::string italian_cause(web::Cause cause) {
  switch (cause) {
    case web::Cause::empty_multipart: return "Corpo multipart vuoto";
    case web::Cause::missing_boundary: return "Confine multipart mancante";
    case web::Cause::stopping: return "Server in arresto";
  }
  return web::default_wording(cause);
}

// "persona_id" -> "Persona", "data_da" -> "Data da": for inputs declared
// without a label.
std::string label_from_name(std::string name) {
  if (name.size() > 3 && name.ends_with("_id")) name.resize(name.size() - 3);
  for (char& ch : name)
    if (ch == '_') ch = ' ';
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::string field_label(const web::Route* route, std::string_view where, const std::string& name) {
  if (route) {
    for (const auto& in : route->inputs) {
      std::string_view source = in.source == web::Source::Query ? "query" : in.source == web::Source::Form ? "body" : "path";
      if (in.name == name && source == where && !in.label.empty()) return in.label;
    }
  }
  return label_from_name(name);
}

// One entry of a 422 list: {"loc": [where, name], "msg": ..., "type": ...}.
std::string problem_message(const web::ErrorContext& e, const Json& p) {
  std::string type = p.value("type", "");
  const Json& loc = p.contains("loc") && p["loc"].is_array() ? p["loc"] : Json::array();
  std::string where = !loc.empty() && loc[0].is_string() ? loc[0].get<std::string>() : "";
  std::string name = loc.size() > 1 && loc[1].is_string() ? loc[1].get<std::string>() : "";
  if (type == "json_invalid") return "I dati inviati non sono leggibili.";
  if (where == "path") {
    auto raw = e.request.path_params.find(name);
    if (type == "int_parsing" && raw != e.request.path_params.end())
      return "L'indirizzo della pagina non è valido: «" + raw->second + "» non è un numero.";
    return "L'indirizzo della pagina non è valido.";
  }
  std::string field = "Il campo «" + field_label(e.route, where, name) + "»";
  if (type == "missing") return field + " è obbligatorio.";
  if (type == "int_parsing") return field + " deve essere un numero intero.";
  if (type == "float_parsing") return field + " deve essere un numero.";
  if (type == "bool_parsing") return field + " deve essere sì oppure no.";
  return field + " non è valido.";
}

std::string status_title(int status) {
  switch (status) {
    case 400: return "Richiesta non valida";
    case 401: return "Accesso richiesto";
    case 403: return "Accesso negato";
    case 404: return "Pagina non trovata";
    case 405: return "Operazione non consentita";
    case 413: return "Dati troppo grandi";
    case 422: return "Dati non validi";
    case 429: return "Troppe richieste";
    case 503: return "Servizio non disponibile";
    default: return status >= 500 ? "Errore del server" : "Errore";
  }
}

struct WayBack {
  std::string url;
  std::string label;
};

// The list of the area the address belongs to, else the home page.
WayBack way_back(const App& app, const std::string& path) {
  auto within = [&path](const std::string& href) { return path == href || starts_with(path, href + "/"); };
  for (const auto* entries : {&app.nav_areas, &app.nav_settings}) {
    for (const auto& area : *entries) {
      for (const auto& sub : area.children)
        if (within(sub.href) && path != sub.href) return {sub.href, "Torna a " + sub.label};
      if (within(area.href) && path != area.href) return {area.href, "Torna a " + area.label};
    }
  }
  return {"/ui", "Vai alla pagina iniziale"};
}

// A form refused with nothing done that may simply be sent again (the
// database was busy): what was typed comes back, ready to send, so that
// none of it is lost whichever form it came from. Passwords are not
// written into the page; files must be chosen again.
std::optional<jinja::Map> resend_form(const web::ErrorContext& e) {
  const web::Request& req = e.request;
  if (e.status != 503 || !e.detail.is_string() || e.detail.get_ref<const std::string&>() != kDatabaseBusy)
    return std::nullopt;
  if (req.method != "POST" || (req.form.empty() && req.files.empty())) return std::nullopt;
  jinja::List fields;
  for (const auto& [name, value] : req.form) {
    fields.push_back(jinja::Map{{"name", name},
                                {"label", label_from_name(name)},
                                {"value", value},
                                {"secret", name.find("password") != std::string::npos},
                                {"multiline", value.find('\n') != std::string::npos}});
  }
  jinja::List files;
  for (const auto& [name, file] : req.files)
    files.push_back(jinja::Map{{"name", name}, {"label", label_from_name(name)}});
  std::string action = req.raw_path;
  if (!req.raw_query.empty()) action += "?" + req.raw_query;
  return jinja::Map{
      {"action", action}, {"fields", jinja::Value(std::move(fields))}, {"files", jinja::Value(std::move(files))}};
}

std::optional<web::Response> error_page(App& app, const web::ErrorContext& e) {
  if (!wants_error_page(e.request)) return std::nullopt;
  jinja::Map ctx;
  // The menu for a signed-in user; a database that is not there (503) is
  // not asked.
  if (e.status != 503) {
    try {
      auto db = app.db->session();
      if (auto user = get_logged_in_user(e.request, db)) ctx.set("current_user", user_value(*user));
    } catch (const std::exception&) {
      // The page goes without the menu.
    }
  }
  jinja::List lines;
  for (auto& line : error_messages(e)) lines.emplace_back(std::move(line));
  WayBack back = way_back(app, e.request.path);
  ctx.set("status", static_cast<std::int64_t>(e.status));
  ctx.set("title", status_title(e.status));
  ctx.set("messages", jinja::Value(std::move(lines)));
  ctx.set("back_url", back.url);
  ctx.set("back_label", back.label);
  if (auto resend = resend_form(e)) ctx.set("resend", jinja::Value(std::move(*resend)));
  return app.renderer->page(e.request, "errore.html", std::move(ctx), e.status);
}

}  // namespace

bool wants_error_page(const web::Request& req) {
  if (req.path == "/api" || starts_with(req.path, "/api/")) return false;
  if (req.header("x-requested-with")) return false;
  if (req.content_type() == "application/json") return false;
  auto accept = req.header("accept");
  return accept && platform::util::ascii_lower(*accept).find("text/html") != std::string::npos;
}

std::vector<std::string> error_messages(const web::ErrorContext& e) {
  std::vector<std::string> out;
  if (e.detail.is_string()) {
    const std::string& d = e.detail.get_ref<const std::string&>();
    if (auto italian = italian_reason(d)) {
      out.push_back(*italian);
    } else {
      // A detail of several lines (a cause, then the server's reply) keeps them.
      for (std::size_t start = 0; start <= d.size();) {
        std::size_t nl = std::min(d.find('\n', start), d.size());
        if (nl > start) out.push_back(d.substr(start, nl - start));
        start = nl + 1;
      }
    }
  } else if (e.detail.is_array()) {
    for (const auto& p : e.detail)
      if (p.is_object()) out.push_back(problem_message(e, p));
  }
  if (out.empty()) out.push_back(status_title(e.status) + ".");
  return out;
}

void install_error_pages(App& app, web::Router& router) {
  App* a = &app;
  router.set_error_renderer([a](const web::ErrorContext& e) { return error_page(*a, e); });
  router.set_wording(italian_cause);
}

}  // namespace novatrio
