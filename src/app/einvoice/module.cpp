#include "app/einvoice/module.h"

#include "app/einvoice/models_fatturapa.h"

namespace novatrio {

// The numbering of the files sent; the pages hang on the invoices'.
Module einvoice_module() { return {"fatturapa", {fatturapa_progressivo_table()}, nullptr, nullptr}; }

}  // namespace novatrio
