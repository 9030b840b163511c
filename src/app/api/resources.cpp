#include "app/api/resources.h"

#include <mutex>

#include "app/api/openapi.h"
#include "app/api/resource.h"
#include "app/core/database.h"
#include "app/registry/attachments.h"
#include "app/registry/search.h"
#include "app/core/models.h"
#include "app/accounting/models_contabilita.h"
#include "app/registry/models_registry.h"
#include "app/registry/pratiche.h"
#include "platform/sql/dialect.h"
#include "platform/util/fold.h"
#include "platform/util/time.h"

namespace novatrio::api {

namespace web = platform::web;
namespace sql = platform::sql;
using platform::Json;

namespace resource_detail {

std::int64_t bounded(const web::Request& req, const Bound& b, Json& problems) {
  std::int64_t v = req.integer(b.name).value_or(b.fallback);
  if (v < b.min)
    problems.push_back(problem(Json::array({"query", b.name}),
                               "Input should be greater than or equal to " + std::to_string(b.min),
                               "greater_than_equal"));
  else if (b.max && v > *b.max)
    problems.push_back(problem(Json::array({"query", b.name}),
                               "Input should be less than or equal to " + std::to_string(*b.max), "less_than_equal"));
  return v;
}

Json bound_schema(const Bound& b) {
  Json s = {{"minimum", b.min}, {"default", b.fallback}};
  if (b.max) s["maximum"] = *b.max;
  return s;
}

web::Kind filter_kind(const Filter& f) { return f.match == Match::equals_bool ? web::Kind::Bool : web::Kind::Text; }

std::string filter_sql(const std::vector<Filter>& filters, const web::Request& req, std::vector<sql::Value>& args) {
  std::string where;
  auto add = [&](const std::string& condition, sql::Value v) {
    where += (where.empty() ? " WHERE " : " AND ") + condition;
    args.push_back(std::move(v));
  };
  for (const auto& f : filters) {
    const std::string column = sql::quote_ident(f.column);
    if (f.match == Match::equals_bool) {
      if (auto b = req.flag(f.param)) add(column + " = ?", sql::to_value(*b));
      continue;
    }
    auto text = req.text(f.param);
    if (!text || text->empty()) continue;
    if (f.match != Match::like) {
      add(sql::contains_text(column), *text);
      continue;
    }
    if (f.narrow && text->find_first_of("%_") == std::string::npos) {
      const std::span<const std::string> column(&f.column, 1);
      if (auto match = sql::trigram_match(*text, column)) {
        add(sql::trigram_narrow(*f.narrow), *match);
      } else if (f.prefix) {
        where += (where.empty() ? " WHERE " : " AND ") +
                 sql::short_text_narrow(*f.narrow, kShortTextRows, *f.prefix,
                                        platform::util::fold_for_search(*text), args, column);
      }
    }
    add(sql::like_caseless(column), "%" + *text + "%");
  }
  return where;
}

std::string refusal_text(const std::vector<FieldError>& errors) {
  std::string out;
  for (const auto& e : errors) out += (out.empty() ? "" : " ") + ("Valore non valido per " + e.field + ": " + e.message);
  return out;
}

// The database's refusal in words; the constraint it names comes from the
// declaration, never from the request.
std::string store_failure(const sql::Error& e) {
  std::string what = e.what();
  auto named = [&] {
    auto p = what.find("failed: ");
    return p == std::string::npos ? what : what.substr(p + 8);
  };
  if (e.is_unique()) return "Valore già presente: " + named() + ".";
  if (e.is_foreign_key()) return "Un riferimento indica un record che non esiste.";
  if (e.is_not_null()) return "Valore obbligatorio mancante: " + named() + ".";
  return "Errore del database: " + what;
}

std::string utc_now_sql() {
  auto now = platform::util::utc_now();
  return platform::util::to_sql(platform::util::DateTime(now.date(), now.hour(), now.minute(), now.second()));
}

void fail(Ctx& c, const std::string& action, const std::string& label, const std::string& text) {
  c.db.rollback();
  c.app.state<TokenStore>()->log(LogLevel::error, "Errore " + action + " " + label + ": " + text);
  throw web::HttpError(400, text);
}

Json conflict_body(Json server_data, const Json& client_version, std::int64_t server_version) {
  Json d = Json::object();
  d["error"] = "conflict";
  d["message"] = "Il record è stato modificato da un altro utente";
  d["server_data"] = std::move(server_data);
  d["client_version"] = client_version;
  d["server_version"] = server_version;
  return d;
}

}  // namespace resource_detail

namespace {

std::optional<std::string> check_pratica(sql::Session& db, const Pratica& p) {
  if (!numero_pratica_valid(p.numero)) return std::string(kNumeroFuoriIntervallo);
  if (db.scalar<std::optional<std::int64_t>>("SELECT id FROM pratiche WHERE numero = ? AND id <> ?", p.numero, p.id))
    return "Numero pratica " + std::to_string(p.numero) + " già esistente.";
  return std::nullopt;
}

void mount_resources(ApiRoutes& r) {
  // A person's documents folder goes with the person, as on the person's page:
  // a later person given the same id must not find them.
  mount_resource<Persona>(r, {"persone", "persona_id", "persona", "Persona non trovata", "Persona", &persone_table(),
                              true, true, {},
                              {{"cognome", Match::like, "cognome", &persone_search_index(), &persone_prefix_index()},
                               {"nome", Match::like, "nome", &persone_search_index(), &persone_prefix_index()}},
                              {}, remove_person_documents});
  mount_resource<Pratica>(r, {"pratiche", "pratica_id", "pratica", "Pratica non trovata", "Pratica", &pratiche_table(),
                              true, true, {},
                              {{"in_corso", Match::equals_bool, "in_corso"}, {"numero", Match::digits_contain, "numero"}},
                              check_pratica, run_pratica_deleted_hooks});
  mount_resource<Utente>(r, {"utenti", "utente_id", "utente", "Utente non trovato", "Utente", &utenti_table(), true,
                             false, {"password_hash"}});
  mount_resource<DocumentoOnorario>(r, {"documenti", "documento_id", "documento", "Documento non trovato",
                                        "DocumentoOnorario", &documenti_onorari_table(), true, false});
  mount_resource<MovimentoContabile>(r, {"movimenti", "movimento_id", "movimento", "", "MovimentoContabile",
                                         &movimenti_contabili_table(), false, false});
}

void add_info_schemas(Catalog& cat) {
  const Json text = {{"type", "string"}};
  auto object = [](Json props) { return Json{{"type", "object"}, {"properties", std::move(props)}}; };
  cat.add_schema("Version", object({{"version", text}, {"app", text}, {"api_version", text}, {"status", text}}));
  cat.add_schema("Health", object({{"status", text}, {"timestamp", text}}));
  cat.add_schema("Models", object({{"models", {{"type", "array"}, {"items", text}}}, {"count", {{"type", "integer"}}}}));
  cat.add_schema("Conflict",
                 object({{"detail", object({{"error", {{"type", "string"}, {"enum", {"conflict"}}}},
                                            {"message", text},
                                            {"server_data", {{"type", "object"}}},
                                            {"client_version", Json::object()},
                                            {"server_version", {{"type", "integer"}}}})}}));
  cat.add_schema("OpenApi", {{"type", "object"}});
}

// Built once, when first asked for: by then every module has mounted.
struct OpenApiCache {
  std::once_flag once;
  std::string text;
};

void mount_info(ApiRoutes& r) {
  add_info_schemas(r.catalog());
  const std::string tag = "Informazioni";
  r.add("GET", "/api/v1/version", {}, [](Ctx&) {
    return web::Response::json({{"version", kApiVersion}, {"app", "Novatrio"}, {"api_version", "v1"}, {"status", "online"}});
  }, Access::anyone, {"Versione dell'interfaccia", tag, std::nullopt, {{200, "Versione", "Version"}}});
  r.add("GET", "/api/v1/health", {}, [](Ctx&) {
    return web::Response::json({{"status", "healthy"}, {"timestamp", iso(platform::util::local_now())}});
  }, Access::anyone, {"Stato del servizio", tag, std::nullopt, {{200, "In funzione", "Health"}}});
  r.add("GET", "/api/v1/models", {}, [](Ctx&) {
    Json out = Json::object();
    out["models"] = model_registry();
    out["count"] = model_registry().size();
    return web::Response::json(out);
  }, Access::anyone, {"Nomi delle risorse", tag, std::nullopt, {{200, "Le risorse", "Models"}}});
  const web::Router* router = &r.routes().router();
  auto catalog = r.shared_catalog();
  auto cache = std::make_shared<OpenApiCache>();
  r.add("GET", "/api/v1/openapi.json", {}, [router, catalog, cache](Ctx&) {
    std::call_once(cache->once, [&] { cache->text = openapi_document(*router, *catalog).dump(); });
    return web::Response::text(cache->text, 200, "application/json");
  },
        Access::anyone, {"Questo documento OpenAPI", tag, std::nullopt, {{200, "Documento OpenAPI 3", "OpenApi"}}});
}

}  // namespace

const std::vector<std::string>& model_registry() {
  static const std::vector<std::string> names = {
      "persone",          "pratiche",       "utenti",        "documenti",      "movimenti",
      "pratiche_eventi",  "pratiche_clienti", "pratiche_controparti", "email_settings", "log_operazioni"};
  return names;
}

void mount_api_v1(ApiRoutes& r) {
  mount_info(r);
  mount_resources(r);
}

}  // namespace novatrio::api
