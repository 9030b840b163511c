#pragma once
// Rebuilding a stored table with its declared schema, for the changes
// SQLite cannot ALTER (a key that gains AUTOINCREMENT, a changed
// constraint).

#include <cstdint>
#include <string_view>

#include "platform/sql/db.h"
#include "platform/sql/schema.h"

namespace platform::sql {

// Whether the stored table was created with AUTOINCREMENT; false when it
// does not exist.
bool stored_with_autoincrement(Session& s, std::string_view table);

// Replaces the stored table by one created from `table`'s declaration,
// keeping every row with its key, the table's indexes and triggers (as they
// were stored, plus the declared indexes). With AUTOINCREMENT declared, the
// counter ends at least at the highest key and at `sequence_floor`, so that
// keys used before (and perhaps still named elsewhere) are not handed out
// again.
//
// Runs on the session's connection with foreign-key enforcement switched
// off, inside one transaction that commits only when PRAGMA
// foreign_key_check finds no violation the database did not already have;
// enforcement is switched back on whatever happens. The session must not
// be in a transaction. A stored column the declaration lacks is refused
// (its data would be lost); a declared column the stored table lacks gets
// its default. Throws Error and leaves the table as it was on failure.
void rebuild_table(Session& s, const TableBase& table, std::int64_t sequence_floor = 0);

// `table` declares AUTOINCREMENT and is stored without it.
bool lacks_autoincrement(Session& s, const TableBase& table);

// rebuild_table when lacks_autoincrement; true when it rebuilt.
bool ensure_autoincrement(Session& s, const TableBase& table, std::int64_t sequence_floor = 0);

}  // namespace platform::sql
