#pragma once
// The people file of the office's previous program: each `persona` child of
// the root becomes a person of the register, unless a person with the same
// tax code, or else the same VAT number, is already there (earlier people
// of the same file included). Existing people are never changed.
#include <cstdint>
#include <string_view>

#include "app/core/progress.h"
#include "platform/sql/db.h"

namespace novatrio {

struct PersoneImport {
  std::int64_t created = 0;
  std::int64_t reused = 0;
  // E-mail or PEC addresses left out because they carried line breaks or
  // other control characters (the person is imported without them).
  std::int64_t dropped_addresses = 0;
};

// Reads the file and decides whom to create without holding the write lock,
// then stores the new people in one short transaction; writes no log entry.
// Throws xml_import::XmlError when the file cannot be read, BulkConflict
// when the register kept changing meanwhile (nothing stored either way), and
// lets a database failure through with the transaction rolled back.
PersoneImport import_persone_xml(platform::sql::Session& db, std::string_view bytes,
                                 Progress& progress = no_progress());

}  // namespace novatrio
