#pragma once
// What the stored database holds: its tables, their columns, the counters
// of keys never handed out twice, and the engine's own consistency check.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql/db.h"

namespace platform::sql {

bool has_table(Session& s, std::string_view table);

// The stored columns of `table` in their order; empty when it does not exist.
std::vector<std::string> table_columns(Session& s, std::string_view table);

// The key counter of each table created with AUTOINCREMENT that has handed
// out a key: the highest key it ever gave.
std::vector<std::pair<std::string, std::int64_t>> key_counters(Session& s);
// That counter for one table; 0 when it has none.
std::int64_t key_counter(Session& s, std::string_view table);
// Raises the table's counter to `floor` when it is lower (a no-op for a
// table without AUTOINCREMENT): keys up to `floor` are not handed out again.
void raise_key_counter(Session& s, std::string_view table, std::int64_t floor);

// A number that changes whenever another connection commits a change to
// the database: read before and after, it tells whether anything moved.
std::int64_t change_counter(Session& s);

// The engine's check of the whole file: what it found wrong, empty when the
// file is sound.
std::vector<std::string> integrity_problems(Session& s);

}  // namespace platform::sql
