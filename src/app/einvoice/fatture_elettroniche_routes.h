#pragma once
// The electronic invoice on the invoice pages: the XML download and the
// transmission by PEC to the exchange system.
#include "app/accounting/contabilita_documenti.h"

namespace novatrio {

// GET /contabilita/fatture/{id}/xml and POST /contabilita/fatture/{id}/invia_pec,
// whose outcome is the detail page of `fatture`.
void mount_fatture_elettroniche(Routes& r, const documenti::KindRoutes& fatture);

// The detail page's key `pec_non_pronta`: why the PEC account cannot send
// yet, or nothing.
void fattura_elettronica_keys(const App& app, platform::sql::Session& db, const DocumentoOnorario& d,
                              jinja::Map& ctx);

}  // namespace novatrio
