#pragma once
// The practices file of the office's previous program: each `pratica` child
// of the root whose number is free becomes a practice, its clients and
// counterparties found among the people by name. Imported practices get no
// chat channel and run no practice-created hooks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/models.h"
#include "app/core/progress.h"
#include "platform/sql/db.h"

namespace novatrio {

namespace azione {
inline constexpr const char* import_pratiche_xml = "import_pratiche_xml";
}  // namespace azione

struct PraticheImport {
  std::int64_t created = 0;
  std::int64_t skipped_existing = 0;  // numbers already used
};

// Reads the file and finds the numbers and people without holding the write
// lock, then stores the new practices with their links and one log entry
// (naming `filename`) in one short transaction. Throws xml_import::XmlError
// when the file cannot be read, BulkConflict when the archive kept changing
// meanwhile (nothing stored either way), and lets a database failure
// through with the transaction rolled back.
PraticheImport import_pratiche_xml(platform::sql::Session& db, const Utente& me, const std::string& filename,
                                   std::string_view bytes, Progress& progress = no_progress());

// The value of a lawsuit in whole euros (truncated toward zero), as the
// previous program wrote it: dots group thousands and a comma is the
// decimal point (1.234,56 gives 1234; 1.500 gives 1500), except that
// without a comma a last dot followed by one or two digits is the decimal
// point (1500.50 gives 1500, not 150050). Nothing when empty, unreadable or
// beyond the amounts the system keeps.
std::optional<std::int64_t> read_valore_causa(std::string_view text);

}  // namespace novatrio
