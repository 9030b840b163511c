#pragma once
// The events of a practice: hearings, deadlines and appointments, each
// possibly mirrored by an event of the office's Google Calendar.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sql/schema.h"

namespace novatrio {

// Times are server-local wall-clock text without zone, "YYYY-MM-DD HH:MM:SS";
// created_at and updated_at are UTC, as the database's own defaults.
struct PraticaEvento {
  std::int64_t id = 0;
  std::int64_t pratica_id = 0;
  std::string titolo;
  std::optional<std::string> descrizione;
  std::string start_dt;
  std::optional<std::string> end_dt;
  std::optional<std::string> luogo;
  std::optional<std::string> google_event_id;
  std::string created_at;
  std::string updated_at;
};

const platform::sql::Table<PraticaEvento>& pratica_eventi_table();

}  // namespace novatrio
