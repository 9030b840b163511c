#include "app/core/module.h"

#include "app/core/app.h"
#include "app/core/auth.h"
#include "app/core/routes.h"

namespace novatrio {

namespace {

void declare_core(App& app) { app.nav_settings.push_back({90, "/utenti", "Utenti", "", true}); }

void mount_core(Routes& r) {
  mount_home(r);
  mount_utenti(r);
}

}  // namespace

Module core_module() { return {"core", {utenti_table(), log_operazioni_table(), accessi_utenti_table()}, declare_core, mount_core}; }

}  // namespace novatrio
