#pragma once
// Invoices: the route group of their pages.
#include "app/accounting/contabilita_documenti.h"

namespace novatrio {

class Routes;

// List, forms with calculate and save, detail, PDF, delete and e-mail under
// /contabilita/fatture.
void mount_contabilita_fatture(Routes& r);

// The invoices' document routes, whose detail page other areas answer with.
const documenti::KindRoutes& fatture_kind_routes();

}  // namespace novatrio
