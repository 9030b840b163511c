#include "app/core/module.h"

#include "app/core/app.h"
#include "app/core/auth.h"
#include "app/core/database.h"
#include "app/core/jobs_routes.h"
#include "app/core/routes.h"

namespace novatrio {

namespace {

void declare_core(App& app) {
  app.nav_settings.push_back({90, "/utenti", "Utenti", "", true});
  app.set_state(std::make_shared<jobs::Jobs>());
}

void mount_core(Routes& r) {
  mount_home(r);
  mount_utenti(r);
  jobs::mount_job_routes(r);
}

// User ids sign the log's entries: never handed out twice, also in a
// database made before the table was declared so.
void upgrade_core(Database& db, const std::filesystem::path&) { keep_ids_unique(db, {{utenti_table(), "Utente", {}}}); }

}  // namespace

Module core_module() {
  return {"core",
          {utenti_table(), log_operazioni_table(), accessi_utenti_table()},
          declare_core,
          mount_core,
          upgrade_core};
}

}  // namespace novatrio
