#pragma once
// The accounting dashboard: issued, collected and outstanding amounts of fee
// notes and invoices for one year or all years, with the office's counts.
#include <string_view>

#include "platform/jinja/value.h"
#include "platform/sql/db.h"
#include "platform/util/time.h"

namespace novatrio {

class Routes;

// The page's figures for `today` and the `anno` query value as received
// ("" when absent; "tutti" for all years; anything not an integer means the
// current year). Sums are exact integer cents; the result holds
// every key of the page except `request` and `current_user`.
platform::jinja::Map dashboard_context(platform::sql::Session& db, platform::util::Date today, std::string_view anno);

// GET /contabilita/dashboard.
void mount_contabilita_dashboard(Routes& r);

}  // namespace novatrio
