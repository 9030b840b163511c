#pragma once
// Electronic invoices: the FatturaPA file, its checks and its transmission;
// the accounting area mounts their pages beside its invoices.
#include "app/core/module.h"

namespace novatrio {

Module einvoice_module();

}  // namespace novatrio
