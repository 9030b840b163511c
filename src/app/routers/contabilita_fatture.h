#pragma once
// Invoices: the route group of their pages.
#include "platform/web/router.h"

namespace novatrio {

struct App;

// List, forms with calculate and save, detail, PDF, delete and e-mail under
// /contabilita/fatture.
void mount_contabilita_fatture(platform::web::Router& router, App& app);

}  // namespace novatrio
