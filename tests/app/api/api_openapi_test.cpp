// The OpenAPI document against the assembled router: every /api route is in
// it with its access rule, and the record schemas are the tables' columns.
#include <gtest/gtest.h>

#include <algorithm>


#include "api_support.h"
#include "app/api/openapi.h"
#include "app/core/handler.h"
#include "app/registry/models_registry.h"
#include "platform/util/text.h"

namespace {

using apitest::ApiFixture;
using platform::Json;

Json document(ApiFixture& f) {
  auto r = f.client().get("/api/v1/openapi.json");  // no token needed
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or("").rfind("application/json", 0), 0u);
  return r.json();
}

TEST(ApiOpenApi, EveryApiRouteIsDescribedWithItsAccess) {
  ApiFixture f;
  Json doc = document(f);
  EXPECT_EQ(doc["openapi"].get<std::string>().substr(0, 2), "3.");
  EXPECT_EQ(doc["info"]["version"], "0.20.0");
  int checked = 0;
  for (const auto& route : f.router.routes()) {
    if (route->method == "WS" || route->pattern.rfind("/api/", 0) != 0) continue;
    std::string path = novatrio::api::openapi_path(*route), method = platform::util::ascii_lower(route->method);
    SCOPED_TRACE(route->method + " " + route->pattern);
    ASSERT_TRUE(doc["paths"].contains(path));
    ASSERT_TRUE(doc["paths"][path].contains(method));
    const Json& op = doc["paths"][path][method];
    ASSERT_TRUE(op.contains("responses"));
    auto access = novatrio::declared_access(*route);
    ASSERT_TRUE(access);
    if (*access == novatrio::Access::api) {
      EXPECT_EQ(op["security"], Json::parse(R"([{"bearerAuth": []}])"));
      EXPECT_TRUE(op["responses"].contains("401"));
    } else if (*access == novatrio::Access::anyone) {
      EXPECT_EQ(op["security"], Json::array());
    } else {
      EXPECT_EQ(op["security"], Json::parse(R"([{"sessionCookie": []}])"));
    }
    // The REST interface's own routes carry a description of their own.
    if (route->pattern.rfind("/api/v1/", 0) == 0 || route->pattern.rfind("/api/auth/", 0) == 0) {
      EXPECT_FALSE(op.value("summary", "").empty());
      EXPECT_FALSE(op["responses"].contains("200") && op["responses"].size() == 1 &&
                   op["responses"]["200"]["description"] == "Risposta JSON");
    }
    ++checked;
  }
  EXPECT_GE(checked, 24);  // 6 sign-in routes, 4 information routes, 14 resource routes
  // No path in the document that the router does not serve.
  std::size_t operations = 0;
  for (const auto& [path, ops] : doc["paths"].items()) operations += ops.size();
  EXPECT_EQ(operations, static_cast<std::size_t>(checked));
}

TEST(ApiOpenApi, RecordSchemasAreTheTablesColumns) {
  ApiFixture f;
  Json doc = document(f);
  const Json& schemas = doc["components"]["schemas"];
  std::vector<std::string> declared, described;
  for (const auto& c : novatrio::persone_table().columns()) declared.push_back(c.name);
  for (const auto& [name, _] : schemas["Persona"]["properties"].items()) described.push_back(name);
  EXPECT_EQ(described, declared);
  EXPECT_EQ(schemas["Persona"]["properties"]["classificazione"]["enum"], Json::array({"fisica", "giuridica"}));
  const Json& nazioni = schemas["Persona"]["properties"]["nazione"]["enum"];
  EXPECT_EQ(nazioni.size(), 249u);
  EXPECT_NE(std::find(nazioni.begin(), nazioni.end(), "DE"), nazioni.end());
  EXPECT_EQ(schemas["Persona"]["properties"]["created_at"]["readOnly"], true);
  EXPECT_EQ(schemas["Pratica"]["required"], Json::array({"numero"}));
  EXPECT_FALSE(schemas["PraticaModifica"].contains("required")) << "an update names only what it changes";
  EXPECT_EQ(doc["paths"]["/api/v1/pratiche"]["post"]["requestBody"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/Pratica");
  EXPECT_EQ(schemas["Pratica"]["properties"]["curia"]["maxLength"], 120);
  EXPECT_FALSE(schemas["Utente"]["properties"].contains("password_hash"));
  EXPECT_EQ(schemas["DocumentoOnorario"]["properties"]["totale"]["type"], "string");
  const Json& list = doc["paths"]["/api/v1/persone"]["get"];
  Json limit;
  for (const auto& p : list["parameters"])
    if (p["name"] == "limit") limit = p["schema"];
  EXPECT_EQ(limit["minimum"], 1);
  EXPECT_EQ(limit["maximum"], 1000);
  EXPECT_EQ(doc["paths"]["/api/v1/persone/{persona_id}"]["put"]["responses"]["409"]["content"]["application/json"]
               ["schema"]["$ref"],
            "#/components/schemas/Conflict");
  // Every schema a route refers to exists.
  std::string text = doc.dump();
  for (std::size_t at = text.find("#/components/schemas/"); at != std::string::npos;
       at = text.find("#/components/schemas/", at + 1)) {
    std::string name = text.substr(at + 21, text.find('"', at) - at - 21);
    EXPECT_TRUE(schemas.contains(name)) << name;
  }
}

}  // namespace
