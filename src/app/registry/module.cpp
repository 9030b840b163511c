#include "app/registry/module.h"

#include "app/core/app.h"
#include "app/registry/models_registry.h"
#include "app/registry/routes.h"
#include "app/registry/search.h"

namespace novatrio {

namespace {

void declare_registry(App& app) {
  app.nav_areas.push_back({10, "/persone", "Persone", "Clienti, controparti e altri soggetti."});
  app.nav_areas.push_back({20, "/pratiche", "Pratiche", "Fascicoli, parti, scadenze e documenti."});
  app.nav_areas.push_back({80, "/log", "Log", "Registro delle operazioni."});
}

namespace fs = std::filesystem;

void upgrade_registry(Database& db, const fs::path& attachments_dir) {
  keep_ids_unique(db, {{persone_table(), "Persona", attachments_dir},
                       {pratiche_table(), "Pratica", attachments_dir.empty() ? fs::path() : attachments_dir / "pratiche"}});
  // The country came later: existing people are in Italy. The rebuild drops
  // the search triggers, which the index below puts back.
  add_declared_columns(db, {persone_table()});
  auto s = db.session();
  // The unfolded side table of earlier versions gives way to the folded one.
  platform::sql::drop_trigram_index(s, "persone_search");
  platform::sql::ensure_trigram_index(s, persone_search_index());
  platform::sql::ensure_prefix_index(s, persone_prefix_index());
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
          mount_registry,
          upgrade_registry};
}

}  // namespace novatrio
