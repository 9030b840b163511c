#pragma once
// Credit notes: the route group of their pages.
#include "app/accounting/contabilita_documenti.h"

namespace novatrio {

class Routes;

// The form that makes a credit note from an invoice
// (/contabilita/fatture/{id}/nota_credito), and list, detail, PDF, delete
// and e-mail under /contabilita/note_credito.
void mount_contabilita_note_credito(Routes& r);

// The credit notes' document routes, whose detail page other areas answer with.
const documenti::KindRoutes& note_credito_kind_routes();

}  // namespace novatrio
