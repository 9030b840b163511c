#include "app/registry/module.h"

#include "app/core/app.h"
#include "app/registry/models_registry.h"
#include "app/registry/routes.h"

namespace novatrio {

namespace {

void declare_registry(App& app) {
  app.nav_areas.push_back({10, "/persone", "Persone", "Clienti, controparti e altri soggetti."});
  app.nav_areas.push_back({20, "/pratiche", "Pratiche", "Fascicoli, parti, scadenze e documenti."});
  app.nav_areas.push_back({80, "/log", "Log", "Registro delle operazioni."});
}

void mount_registry(Routes& r) {
  mount_persone(r);
  mount_pratiche(r);
  mount_logs(r);
}

}  // namespace

Module registry_module() {
  return {"registry",
          {persone_table(), persone_documenti_table(), pratiche_table(), pratica_clienti_table(),
           pratica_controparti_table(), pratica_clienti_prof_table(), pratica_controparti_prof_table(),
           pratica_giudici_table(), pratica_ctu_table()},
          declare_registry,
          mount_registry};
}

}  // namespace novatrio
