#pragma once
// What the REST routes say about themselves. They are declared through
// ApiRoutes, which puts them on the router and keeps their description
// beside them; the OpenAPI document is built from the router's own routes
// and these descriptions, and the record schemas from the table
// declarations, so that none of it is written twice.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/handler.h"
#include "platform/sql/schema.h"
#include "platform/web/json.h"
#include "platform/web/router.h"

namespace novatrio::api {

struct ApiResponse {
  int status = 200;
  std::string description;
  std::optional<std::string> schema = {};  // a schema of the catalog; none: no body, or any JSON
  bool list = false;                        // a JSON array of that schema
};

struct Operation {
  std::string summary;
  std::string tag;
  std::optional<std::string> body_schema = {};  // the JSON request body, a schema of the catalog
  std::vector<ApiResponse> responses = {};      // besides the refusals every route of its kind has
  std::map<std::string, platform::Json> input_schemas = {};  // declared inputs' bounds and defaults
};

class Catalog {
 public:
  void describe(const platform::web::Route& route, Operation op) { ops_[&route] = std::move(op); }
  const Operation* find(const platform::web::Route& route) const {
    auto it = ops_.find(&route);
    return it == ops_.end() ? nullptr : &it->second;
  }
  void add_schema(const std::string& name, platform::Json schema) { schemas_[name] = std::move(schema); }
  const platform::Json& schemas() const { return schemas_; }

 private:
  std::map<const platform::web::Route*, Operation> ops_;
  platform::Json schemas_ = platform::Json::object();
};

// Declares routes on the router and their descriptions in the catalog.
class ApiRoutes {
 public:
  ApiRoutes(Routes& routes, std::shared_ptr<Catalog> catalog) : routes_(routes), catalog_(std::move(catalog)) {}

  platform::web::Route& add(std::string method, std::string pattern, std::vector<platform::web::Input> in,
                            CtxHandler h, Access a, Operation doc) {
    platform::web::Route& r = routes_.add(std::move(method), std::move(pattern), std::move(in), std::move(h), a);
    catalog_->describe(r, std::move(doc));
    return r;
  }

  Routes& routes() { return routes_; }
  Catalog& catalog() { return *catalog_; }
  // For handlers that read the catalog while serving (the OpenAPI document).
  std::shared_ptr<const Catalog> shared_catalog() const { return catalog_; }
  App& app() { return routes_.app(); }

 private:
  Routes& routes_;
  std::shared_ptr<Catalog> catalog_;
};

namespace schema_detail {
// One column's JSON schema by its declaration and member kind.
platform::Json column_schema(const platform::sql::ColumnMeta& column, const platform::sql::FieldOps& ops,
                             bool is_key);
}  // namespace schema_detail

// The JSON schema of a record as record_to_json writes it and json_to_record
// reads it: one property per column, in column order. Columns that are
// not null and have no default are required when a record is created.
template <class T>
platform::Json table_schema(const platform::sql::Table<T>& table, std::span<const std::string_view> omit = {}) {
  platform::Json props = platform::Json::object();
  platform::Json required = platform::Json::array();
  const auto& defs = table.column_defs();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const auto& column = table.columns()[i];
    bool skip = false;
    for (auto o : omit) skip = skip || o == column.name;
    if (skip) continue;
    props[column.name] = schema_detail::column_schema(column, defs[i].ops(), table.key_index() == i);
    if (column.not_null && !column.default_sql && !column.primary_key) required.push_back(column.name);
  }
  platform::Json out = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

}  // namespace novatrio::api
