#pragma once
// Invoices: the route group of their pages.
namespace novatrio {

class Routes;

// List, forms with calculate and save, detail, PDF, delete, e-mail and the
// electronic invoice (XML download, transmission by PEC) under
// /contabilita/fatture.
void mount_contabilita_fatture(Routes& r);

}  // namespace novatrio
