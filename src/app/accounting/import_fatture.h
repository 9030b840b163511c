#pragma once
// The previous accounting program's XML export: every `documento` element
// below the root that is marked as an invoice becomes a stored invoice
// (`fattura`) with its amounts and texts as exported, unless an invoice of
// the same number and year was stored before the import. Fee notes of the
// export are ignored.
#include <cstdint>
#include <string_view>

#include "app/core/progress.h"
#include "platform/sql/db.h"

namespace novatrio {

struct FattureImport {
  std::int64_t imported = 0;
  std::int64_t skipped = 0;  // duplicates by number and year
};

// Imports from UTF-8 text (whatever its declaration says): the duplicates
// are found without holding the write lock, the invoices stored in one
// short transaction. Throws xml_import::XmlError when the text is not XML,
// BulkConflict when the invoices kept changing meanwhile (nothing stored
// either way), and lets a database failure through with the transaction
// rolled back.
FattureImport _import_fatture_from_xml(platform::sql::Session& db, std::string_view xml_text,
                                       Progress& progress = no_progress());

class Routes;
// POST /contabilita/fatture/import_xml.
void mount_import_fatture(Routes& r);

}  // namespace novatrio
