#pragma once
// Fee notes: yearly numbering and the route group of their pages.
#include <cstdint>
#include <optional>

#include "platform/sql/db.h"

namespace novatrio {

class Routes;

// The largest number among fee notes of `year`, plus one (1 when there is
// none); without a year the largest among all fee notes.
std::int64_t _next_parcella_numero(platform::sql::Session& db, std::optional<std::int64_t> year);
// The same over invoices of `year`.
std::int64_t _next_fattura_numero(platform::sql::Session& db, std::optional<std::int64_t> year);

// List, forms, detail, PDF, delete and invoice generation under /contabilita/parcelle.
void mount_contabilita_parcelle(Routes& r);

}  // namespace novatrio
