#pragma once
// Electronic invoices: the FatturaPA file, its checks and its transmission,
// with their pages beside accounting's invoices.
#include "app/core/module.h"

namespace novatrio {

Module einvoice_module();

}  // namespace novatrio
