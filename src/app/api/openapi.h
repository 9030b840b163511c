#pragma once
// The OpenAPI 3 document of every route under /api, built from the router's
// routes (methods, paths, declared inputs, access rules) and the catalog's
// descriptions, so that a route cannot exist without appearing in it.
#include "app/api/catalog.h"
#include "platform/web/json.h"
#include "platform/web/router.h"

namespace novatrio::api {

inline constexpr const char* kApiVersion = "0.20.0";

platform::Json openapi_document(const platform::web::Router& router, const Catalog& catalog);

// "/api/v1/persone/{persona_id:int}" as OpenAPI writes it: "/api/v1/persone/{persona_id}".
std::string openapi_path(const platform::web::Route& route);

}  // namespace novatrio::api
