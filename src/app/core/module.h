#pragma once
// The application as a list of modules. Each declares its tables, its
// start-up work, the hooks and home-page flags it adds, its entries in the
// menu, and its routes; assemble_application walks the list twice: first every
// declaration (so the tables exist and the hooks are in place before any
// start-up task runs), then every mount, in list order.
#include <functional>
#include <string>
#include <vector>

#include "app/core/database.h"
#include "platform/sql/schema.h"

namespace novatrio {

struct App;
class Routes;

struct Module {
  std::string name;
  std::vector<platform::sql::TableRef> tables;
  // Adds to the App: start-up tasks and actions, hooks, home flags, menu entries.
  std::function<void(App&)> declare;
  std::function<void(Routes&)> mount;
  // Brings an older database's tables up to their declarations, once they
  // exist; runs again after a restore.
  Upgrade upgrade = nullptr;
};

// Core's own: users, sign-in, the home page.
Module core_module();

}  // namespace novatrio
