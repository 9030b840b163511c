#pragma once
// One REST resource over one record table: list (paged and filtered), read,
// and for writable registers create, update with optimistic locking on
// `version`, and delete. Everything comes from the table declaration; a
// resource adds only its names, its filters and the rules of its register
// that the column types do not tell.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/catalog.h"
#include "app/api/request_checks.h"
#include "app/api/token_store.h"
#include "app/core/app.h"
#include "app/core/record_io.h"
#include "platform/sql/schema.h"
#include "platform/sql/text_index.h"
#include "platform/web/error.h"

namespace novatrio::api {

// Paging bounds: the check of the query and the document share them.
struct Bound {
  const char* name;
  std::int64_t fallback;
  std::int64_t min;
  std::optional<std::int64_t> max;
};
inline constexpr Bound kSkip{"skip", 0, 0, std::nullopt};
inline constexpr Bound kLimit{"limit", 100, 1, 1000};

enum class Match {
  like,            // the column LIKE %text% (the text's own % and _ are wildcards too)
  equals_bool,     // the column equals a boolean
  digits_contain,  // the number, written in digits, contains the text
};
struct Filter {
  std::string param;
  Match match;
  std::string column;
  // A trigram side table copying the column: it narrows a LIKE without
  // wildcards of its own to the rows that can match, before the LIKE decides.
  const platform::sql::TrigramIndex* narrow = nullptr;
  // With `narrow`: a text too short for trigrams (and without wildcards)
  // is looked for only among the newest rows and those whose folded column
  // begins with it, through these indexes (see short_text_narrow).
  const platform::sql::PrefixIndex* prefix = nullptr;
};

template <class T>
struct Resource {
  std::string name;       // path segment: "persone"
  std::string id_param;   // "persona_id"
  std::string label;      // in log lines: "persona"
  std::string not_found;  // "Persona non trovata"
  std::string schema;     // the record's schema in the document: "Persona"
  const platform::sql::Table<T>* table = nullptr;
  bool read_one = true;
  bool writable = false;
  std::vector<std::string_view> omit = {};  // columns never shown
  std::vector<Filter> filters = {};
  // A rule of the register beyond the column types, checked inside the
  // write transaction; the refusal text.
  std::function<std::optional<std::string>(platform::sql::Session&, const T&)> check = {};
  // Clean-up outside the database once a delete is committed.
  std::function<void(App&, std::int64_t)> after_delete = {};
};

namespace resource_detail {

// A refusal of the REST writes: 400 with its text.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::int64_t bounded(const platform::web::Request& req, const Bound& b, platform::Json& problems);
platform::Json bound_schema(const Bound& b);
platform::web::Kind filter_kind(const Filter& f);
// " WHERE ..." for the filters the query carries, and their values.
std::string filter_sql(const std::vector<Filter>& filters, const platform::web::Request& req,
                       std::vector<platform::sql::Value>& args);
std::string refusal_text(const std::vector<FieldError>& errors);
std::string store_failure(const platform::sql::Error& e);
std::string utc_now_sql();
[[noreturn]] void fail(Ctx& c, const std::string& action, const std::string& label, const std::string& text);
platform::Json conflict_body(platform::Json server_data, const platform::Json& client_version,
                             std::int64_t server_version);

template <class T>
void refuse_unless_valid(const Resource<T>& res, platform::sql::Session& db, const T& rec) {
  if (!res.check) return;
  if (auto refusal = res.check(db, rec)) throw Refused(*refusal);
}

// Columns a create must name: not null, no default, not the key.
template <class T>
void require_columns(const platform::sql::Table<T>& t, const platform::Json& body) {
  for (const auto& c : t.columns())
    if (c.not_null && !c.default_sql && !c.primary_key && !body.contains(c.name))
      throw Refused("Valore obbligatorio mancante per " + c.name + ".");
}

template <class T>
platform::web::Response list(Ctx& c, const Resource<T>& res) {
  platform::Json problems = platform::Json::array();
  std::int64_t skip = bounded(c.req, kSkip, problems), limit = bounded(c.req, kLimit, problems);
  if (!problems.empty()) refuse_invalid(std::move(problems));
  const auto& t = *res.table;
  std::vector<platform::sql::Value> args;
  std::string sql = "SELECT " + t.select_list() + " FROM " + platform::sql::quote_ident(t.name()) +
                    filter_sql(res.filters, c.req, args) + " ORDER BY " +
                    platform::sql::quote_ident(t.columns()[*t.key_index()].name) + " LIMIT ? OFFSET ?";
  args.emplace_back(limit);
  args.emplace_back(skip);
  std::string out;
  out.reserve(static_cast<std::size_t>(limit) * 640);  // about one person's size: no regrowth on the way
  out += '[';
  RowJsonWriter<T> writer(t, res.omit);
  for (const auto& row : c.db.query_values(sql, args)) {
    if (out.size() > 1) out += ',';
    writer.append(out, row);
  }
  out += ']';
  return platform::web::Response::text(std::move(out), 200, "application/json");
}

template <class T>
platform::web::Response read(Ctx& c, const Resource<T>& res) {
  auto rec = res.table->get(c.db, c.req.path_int(res.id_param));
  if (!rec) throw platform::web::HttpError(404, res.not_found);
  return platform::web::Response::json(record_to_json(*res.table, *rec, res.omit));
}

template <class T>
platform::web::Response create(Ctx& c, const Resource<T>& res) {
  platform::Json body = json_object_body(c.req);
  body.erase("id");
  const auto& t = *res.table;
  T rec{};
  try {
    if (auto errors = json_to_record(t, rec, body, JsonIn{{}, false}); !errors.empty())
      throw Refused(refusal_text(errors));
    require_columns(t, body);
    c.db.begin_write();
    refuse_unless_valid(res, c.db, rec);
    std::int64_t id = t.insert(c.db, rec);
    c.db.commit();
    auto stored = t.get(c.db, id);
    return platform::web::Response::json(record_to_json(t, stored ? *stored : rec, res.omit), 201);
  } catch (const Refused& e) {
    fail(c, "creazione", res.label, e.what());
  } catch (const platform::sql::Error& e) {
    fail(c, "creazione", res.label, store_failure(e));
  }
}

// Every column but the key and `version`, which the update sets itself.
template <class T>
std::vector<std::string_view> updatable_columns(const platform::sql::Table<T>& t) {
  std::vector<std::string_view> out;
  for (const auto& c : t.columns())
    if (!c.primary_key && c.name != "version") out.push_back(c.name);
  return out;
}

template <class T>
platform::web::Response update(Ctx& c, const Resource<T>& res, std::span<const std::string_view> updatable) {
  std::int64_t id = c.req.path_int(res.id_param);
  const platform::Json& body = json_object_body(c.req);
  const auto& t = *res.table;
  // The version is read and the row written inside one write transaction:
  // of two writers sending the same version, the second reads the first's.
  c.db.begin_write();
  auto stored = t.get(c.db, id);
  if (!stored) throw platform::web::HttpError(404, res.not_found);
  std::int64_t version = platform::sql::value_as_int64(*t.field_value(*stored, "version"));
  // Compared as JSON values: the text "3" is not the number 3.
  if (auto v = body.find("version"); v != body.end() && !v->is_null() && *v != platform::Json(version))
    throw platform::web::HttpError(409, conflict_body(record_to_json(t, *stored, res.omit), *v, version));
  T rec = *stored;
  try {
    if (auto errors = json_to_record(t, rec, body, JsonIn{updatable, false}); !errors.empty())
      throw Refused(refusal_text(errors));
    refuse_unless_valid(res, c.db, rec);
    t.set_field(rec, "version", platform::sql::Value{version + 1});
    if (t.column_index("updated_at")) t.set_field(rec, "updated_at", platform::sql::Value{utc_now_sql()});
    t.update(c.db, rec);
    c.db.commit();
  } catch (const Refused& e) {
    fail(c, "aggiornamento", res.label, e.what());
  } catch (const platform::sql::Error& e) {
    fail(c, "aggiornamento", res.label, store_failure(e));
  }
  return platform::web::Response::json(record_to_json(t, rec, res.omit));
}

// What the record owns goes with it by the declared ON DELETE rules.
template <class T>
platform::web::Response remove(Ctx& c, const Resource<T>& res) {
  std::int64_t id = c.req.path_int(res.id_param);
  c.db.begin_write();
  if (!res.table->get(c.db, id)) throw platform::web::HttpError(404, res.not_found);
  try {
    res.table->remove(c.db, id);
    c.db.commit();
  } catch (const platform::sql::Error& e) {
    fail(c, "eliminazione", res.label, store_failure(e));
  }
  if (res.after_delete) res.after_delete(c.app, id);
  platform::web::Response r;
  r.status = 204;
  return r;
}

}  // namespace resource_detail

// The routes of one resource, with their descriptions and the record's schema.
template <class T>
void mount_resource(ApiRoutes& r, Resource<T> resource) {
  namespace d = resource_detail;
  namespace web = platform::web;
  auto res = std::make_shared<const Resource<T>>(std::move(resource));
  const std::string base = "/api/v1/" + res->name, one = base + "/{" + res->id_param + ":int}";
  const std::string& schema = res->schema;
  platform::Json record_schema = table_schema(*res->table, res->omit);
  // An update names only the columns it changes.
  const std::string partial = schema + "Modifica";
  platform::Json changes = record_schema;
  changes.erase("required");
  r.catalog().add_schema(schema, std::move(record_schema));
  if (res->writable) r.catalog().add_schema(partial, std::move(changes));

  std::vector<web::Input> inputs = {web::query(kSkip.name, web::Kind::Int), web::query(kLimit.name, web::Kind::Int)};
  for (const auto& f : res->filters) inputs.push_back(web::query(f.param, d::filter_kind(f)));
  Operation list_doc{"Elenco: " + res->name, res->name, std::nullopt, {{200, "Record in ordine di id", schema, true}}};
  list_doc.input_schemas = {{kSkip.name, d::bound_schema(kSkip)}, {kLimit.name, d::bound_schema(kLimit)}};
  r.add("GET", base, inputs, [res](Ctx& c) { return d::list(c, *res); }, Access::api, std::move(list_doc));
  const ApiResponse missing{404, res->not_found, "Detail"};
  if (res->read_one)
    r.add("GET", one, {}, [res](Ctx& c) { return d::read(c, *res); }, Access::api,
          {"Un record: " + res->name, res->name, std::nullopt, {{200, "Il record", schema}, missing}});
  if (!res->writable) return;
  const ApiResponse refused{400, "Valore rifiutato: il testo dice quale", "Detail"};
  r.add("POST", base, {}, [res](Ctx& c) { return d::create(c, *res); }, Access::api,
        {"Crea: " + res->name, res->name, schema, {{201, "Il record salvato", schema}, refused}});
  auto updatable = std::make_shared<const std::vector<std::string_view>>(d::updatable_columns(*res->table));
  r.add("PUT", one, {}, [res, updatable](Ctx& c) { return d::update(c, *res, *updatable); }, Access::api,
        {"Aggiorna: " + res->name + " (con version: blocco ottimistico)", res->name, partial,
         {{200, "Il record aggiornato, version + 1", schema},
          refused,
          missing,
          {409, "Il record è stato modificato da un altro utente", "Conflict"}}});
  r.add("DELETE", one, {}, [res](Ctx& c) { return d::remove(c, *res); }, Access::api,
        {"Elimina: " + res->name, res->name, std::nullopt, {{204, "Eliminato"}, refused, missing}});
}

}  // namespace novatrio::api
