#include "app/api/openapi.h"

#include "platform/util/text.h"

namespace novatrio::api {

namespace web = platform::web;
namespace sql = platform::sql;
using platform::Json;

namespace schema_detail {

namespace {
std::optional<std::size_t> varchar_length(const std::string& sql_type) {
  constexpr std::string_view prefix = "VARCHAR(";
  if (sql_type.rfind(prefix, 0) != 0 || sql_type.back() != ')') return std::nullopt;
  try {
    return static_cast<std::size_t>(std::stoul(sql_type.substr(prefix.size())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

Json column_schema(const sql::ColumnMeta& column, const sql::FieldOps& ops, bool is_key) {
  using K = sql::FieldKind;
  Json s = Json::object();
  switch (ops.kind) {
    case K::Int: case K::Int64: case K::OptInt: case K::OptInt64:
      s = {{"type", "integer"}, {"format", "int64"}};
      break;
    case K::Bool: case K::OptBool: s = {{"type", "boolean"}}; break;
    case K::Double: case K::OptDouble: s = {{"type", "number"}}; break;
    case K::String: case K::OptString:
      if (column.kind == sql::ColumnKind::Timestamp) {
        s = {{"type", "string"},
             {"description", "Data e ora locali del server, ISO 8601 senza fuso (2025-01-31T10:00:00)"},
             {"readOnly", true}};
      } else {
        s = {{"type", "string"}};
        if (auto n = varchar_length(column.sql_type)) s["maxLength"] = *n;
        if (!column.choices.empty()) s["enum"] = column.choices;
      }
      break;
    case K::Other:
      if (column.kind == sql::ColumnKind::Date) {
        s = {{"type", "string"}, {"format", "date"}, {"readOnly", true}};
      } else {
        // Amounts: exact decimals with two places, as text.
        s = {{"type", "string"}, {"pattern", "^-?[0-9]{1,10}\\.[0-9]{2}$"}, {"example", "150.00"}};
      }
      break;
  }
  if (is_key) s["readOnly"] = true;
  if (!column.not_null && !column.primary_key) s["nullable"] = true;
  if (!column.ref_table.empty()) s["description"] = "Riferimento a " + column.ref_table + "." + column.ref_column;
  return s;
}

}  // namespace schema_detail

namespace {

Json ref(const std::string& schema) { return {{"$ref", "#/components/schemas/" + schema}}; }

Json json_content(const Json& schema) { return {{"application/json", {{"schema", schema}}}}; }

Json input_schema(web::Kind kind) {
  switch (kind) {
    case web::Kind::Int: return {{"type", "integer"}, {"format", "int64"}};
    case web::Kind::Number: return {{"type", "number"}};
    case web::Kind::Bool: return {{"type", "boolean"}};
    case web::Kind::Text: break;
  }
  return {{"type", "string"}};
}

Json with_bounds(Json schema, const Operation* doc, const std::string& name) {
  if (!doc) return schema;
  auto it = doc->input_schemas.find(name);
  if (it != doc->input_schemas.end()) schema.update(it->second);
  return schema;
}

Json security_of(Access a) {
  switch (a) {
    case Access::anyone:
    case Access::visitor: return Json::array();
    case Access::api: return Json::array({{{"bearerAuth", Json::array()}}});
    case Access::user:
    case Access::signed_in:
    case Access::admin:
    case Access::admin_or_403: break;
  }
  return Json::array({{{"sessionCookie", Json::array()}}});
}

std::string operation_id(const web::Route& r) {
  std::string id = platform::util::ascii_lower(r.method);
  for (const auto& s : r.segments) {
    id += '_';
    for (char c : s.text) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return id;
}

Json parameters(const web::Route& r, const Operation* doc, Json& form_props) {
  Json params = Json::array();
  for (const auto& s : r.segments) {
    if (s.type == web::Segment::Literal) continue;
    Json schema = s.type == web::Segment::Int ? input_schema(web::Kind::Int) : input_schema(web::Kind::Text);
    params.push_back({{"name", s.text}, {"in", "path"}, {"required", true}, {"schema", schema}});
  }
  for (const auto& in : r.inputs) {
    Json schema = with_bounds(input_schema(in.kind), doc, in.name);
    if (in.source == web::Source::Form) {
      form_props[in.name] = schema;
      continue;
    }
    params.push_back({{"name", in.name}, {"in", "query"}, {"required", in.required}, {"schema", schema}});
  }
  return params;
}

Json responses(const web::Route& r, const Operation* doc, std::optional<Access> access, bool has_inputs) {
  Json out = Json::object();
  if (doc && !doc->responses.empty()) {
    for (const auto& resp : doc->responses) {
      Json entry = {{"description", resp.description}};
      if (resp.schema) {
        Json schema = ref(*resp.schema);
        if (resp.list) schema = {{"type", "array"}, {"items", schema}};
        entry["content"] = json_content(schema);
      }
      out[std::to_string(resp.status)] = std::move(entry);
    }
  } else {
    out["200"] = {{"description", "Risposta JSON"}};
  }
  auto refusal = [&](int status, const char* text, const char* schema) {
    std::string key = std::to_string(status);
    if (!out.contains(key)) out[key] = {{"description", text}, {"content", json_content(ref(schema))}};
  };
  if (access == Access::api) refusal(401, "Token mancante, in formato errato, invalido o scaduto", "Detail");
  if (access == Access::admin_or_403) refusal(403, "Riservato agli amministratori", "Detail");
  if (access && *access != Access::anyone && *access != Access::visitor && *access != Access::api &&
      !out.contains("303"))
    out["303"] = {{"description", "Accesso non eseguito: rinvio a /login"}};
  if (has_inputs) refusal(422, "Dati della richiesta non validi", "ValidationError");
  return out;
}

Json operation(const web::Route& r, const Operation* doc) {
  Json op = Json::object();
  op["operationId"] = operation_id(r);
  if (doc) {
    op["summary"] = doc->summary;
    op["tags"] = Json::array({doc->tag});
  }
  Json form_props = Json::object();
  Json params = parameters(r, doc, form_props);
  if (!params.empty()) op["parameters"] = params;
  if (doc && doc->body_schema) {
    op["requestBody"] = {{"required", true}, {"content", json_content(ref(*doc->body_schema))}};
  } else if (!form_props.empty()) {
    op["requestBody"] = {
        {"content", {{"application/x-www-form-urlencoded", {{"schema", {{"type", "object"}, {"properties", form_props}}}}}}}};
  }
  auto access = declared_access(r);
  if (access) op["security"] = security_of(*access);
  bool has_inputs = !params.empty() || op.contains("requestBody");
  op["responses"] = responses(r, doc, access, has_inputs);
  return op;
}

Json common_schemas() {
  Json loc_item = {{"oneOf", Json::array({{{"type", "string"}}, {{"type", "integer"}}})}};
  Json problem = {{"type", "object"},
                  {"properties",
                   {{"loc", {{"type", "array"}, {"items", loc_item}}},
                    {"msg", {{"type", "string"}}},
                    {"type", {{"type", "string"}}}}}};
  Json out = Json::object();
  out["Detail"] = {{"type", "object"}, {"properties", {{"detail", {{"type", "string"}}}}}};
  out["ValidationError"] = {{"type", "object"},
                            {"properties", {{"detail", {{"type", "array"}, {"items", problem}}}}}};
  return out;
}

}  // namespace

std::string openapi_path(const web::Route& route) {
  std::string out;
  for (const auto& s : route.segments) out += "/" + (s.type == web::Segment::Literal ? s.text : "{" + s.text + "}");
  return out.empty() ? "/" : out;
}

Json openapi_document(const web::Router& router, const Catalog& catalog) {
  Json paths = Json::object();
  for (const auto& r : router.routes()) {
    if (r->method == "WS" || r->pattern.rfind("/api/", 0) != 0) continue;
    paths[openapi_path(*r)][platform::util::ascii_lower(r->method)] = operation(*r, catalog.find(*r));
  }
  Json schemas = common_schemas();
  schemas.update(catalog.schemas());
  Json doc = Json::object();
  doc["openapi"] = "3.0.3";
  doc["info"] = {{"title", "Novatrio API"},
                 {"version", kApiVersion},
                 {"description",
                  "Interfaccia REST di Novatrio. Gli importi viaggiano come testi con due decimali (\"150.00\"); "
                  "le date e ore come ora locale del server, senza fuso."}};
  doc["paths"] = std::move(paths);
  doc["components"] = {
      {"securitySchemes",
       {{"bearerAuth", {{"type", "http"}, {"scheme", "bearer"}}},
        {"sessionCookie", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "session"}}}}},
      {"schemas", std::move(schemas)}};
  return doc;
}

}  // namespace novatrio::api
