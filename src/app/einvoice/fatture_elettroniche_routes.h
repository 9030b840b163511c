#pragma once
// The electronic invoice on the invoice pages: the XML download and the
// transmission by PEC to the exchange system.
#include "app/accounting/contabilita_documenti.h"

namespace novatrio {

// GET {base}/{id}/xml and POST {base}/{id}/invia_pec of one kind (invoices,
// credit notes), whose outcome is the detail page of `kind`.
void mount_fatture_elettroniche(Routes& r, const documenti::KindRoutes& kind);

// The detail page's keys `pec_non_pronta` (why the PEC account cannot send
// yet, or nothing) and `fe_problema` (why no file can be built, or nothing).
void fattura_elettronica_keys(const App& app, platform::sql::Session& db, const DocumentoOnorario& d,
                              jinja::Map& ctx);

}  // namespace novatrio
