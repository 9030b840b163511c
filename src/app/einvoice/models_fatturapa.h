#pragma once
// The transmission counter of the electronic invoices: one row whose value
// the exchange system sees as ProgressivoInvio and in the file name. It only
// grows, so that no two files sent by the office share a progressive.
#include <cstdint>
#include <string>

#include "platform/sql/db.h"
#include "platform/sql/schema.h"

namespace novatrio {

struct FatturaPAProgressivo {
  std::int64_t id = 0;                  // always 1
  std::int64_t ultimo_progressivo = 0;  // the last value taken; 0 before the first file
  std::string updated_at;
};

const platform::sql::Table<FatturaPAProgressivo>& fatturapa_progressivo_table();

// The value the next file sent would take; consumes nothing.
std::int64_t peek_progressivo_invio(platform::sql::Session& db);
// Takes the next value and commits at once (with whatever the session holds),
// so that a value once handed out is never handed out again, even when the
// sending that follows fails.
std::int64_t take_progressivo_invio(platform::sql::Session& db);

}  // namespace novatrio
