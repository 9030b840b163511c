#pragma once
// The previous accounting program's XML export: every `documento` element
// below the root that is marked as an invoice becomes a stored invoice
// (`fattura`) with its amounts and texts as exported and the regime of the
// settings, unless it was stored before the import: an invoice of the same
// number and year, or, for an entry without either, one imported from the
// same entry (its fingerprint). Fee notes of the export are ignored.
#include <cstdint>
#include <string_view>

#include "app/core/progress.h"
#include "platform/sql/db.h"

namespace novatrio {

struct FattureImport {
  std::int64_t imported = 0;
  std::int64_t skipped = 0;  // stored before
};

// Imports from the uploaded bytes, decoded as their declaration says
// (xml_import::Encoding::declared): the duplicates are found without
// holding the write lock, the invoices stored in one
// short transaction. Throws xml_import::XmlError when the text is not XML,
// BulkConflict when the invoices kept changing meanwhile (nothing stored
// either way), and lets a database failure through with the transaction
// rolled back.
FattureImport _import_fatture_from_xml(platform::sql::Session& db, std::string_view bytes,
                                       Progress& progress = no_progress());

class Routes;
// POST /contabilita/fatture/import_xml.
void mount_import_fatture(Routes& r);

}  // namespace novatrio
