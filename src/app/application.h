#pragma once
#include "app/config/settings.h"
#include "platform/web/router.h"

namespace novatrio {

// Mounts the application's routes on the router.
void build_application(platform::web::Router& router, const config::AppSettings& settings);

}  // namespace novatrio
