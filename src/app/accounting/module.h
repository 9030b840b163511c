#pragma once
// Accounting: its records and settings, fee arithmetic, fee notes, invoices,
// credit notes, the dashboard, the PDFs and the invoice import.
#include "app/core/module.h"

namespace novatrio {

Module accounting_module();

}  // namespace novatrio
