#include "app/einvoice/module.h"

#include "app/accounting/fatture_routes.h"
#include "app/accounting/note_credito_routes.h"
#include "app/core/app.h"
#include "app/einvoice/fatture_elettroniche_routes.h"
#include "app/einvoice/models_fatturapa.h"

namespace novatrio {

// The numbering of the files sent, and the pages beside the invoices'.
Module einvoice_module() {
  auto declare = [](App& app) {
    app.fattura_page_sections.push_back(
        [&app](platform::sql::Session& db, const platform::web::Request&, std::optional<std::int64_t> id,
               jinja::Map& ctx) {
          if (!id) return;
          if (auto d = documenti_onorari_table().get(db, *id)) fattura_elettronica_keys(app, db, *d, ctx);
        });
  };
  auto mount = [](Routes& r) {
    mount_fatture_elettroniche(r, fatture_kind_routes());
    mount_fatture_elettroniche(r, note_credito_kind_routes());
  };
  return {"fatturapa", {fatturapa_progressivo_table()}, declare, mount};
}

}  // namespace novatrio
