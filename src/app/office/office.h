#pragma once
// The office system as one application: every area's module in mount order,
// and the assembly from them; only the launcher and the tests depend on it.
#include <filesystem>
#include <memory>
#include <vector>

#include "app/core/app.h"
#include "app/core/module.h"

namespace novatrio {

// Every module, in mount order.
const std::vector<Module>& modules();
// Every module's tables, in the same order.
std::vector<platform::sql::TableRef> all_tables();

// Assembles the application of every module on the router. The config file
// is the one the application module's search found; the database path comes
// from its own.
std::unique_ptr<App> build_application(platform::web::Router& router, config::AppSettings settings,
                                       const std::filesystem::path& db_path);

// Every module's tables in the database, with the upgrades of older files;
// for tools and tests that need no application.
void init_db(Database& db, const std::filesystem::path& attachments_dir = {});

}  // namespace novatrio
