#pragma once
// The REST interface under /api/v1: the information routes and the
// resources over the registers.
#include <memory>
#include <string>
#include <vector>

#include "app/api/catalog.h"

namespace novatrio::api {

// The names /api/v1/models answers, in order (the last five have no routes).
const std::vector<std::string>& model_registry();

// Mounts /api/v1; the OpenAPI document at /api/v1/openapi.json covers every
// /api route of the router once the application is assembled.
void mount_api_v1(ApiRoutes& r);

}  // namespace novatrio::api
