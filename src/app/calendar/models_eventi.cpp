#include "app/calendar/models_eventi.h"

namespace novatrio {

using namespace platform::sql;

const Table<PraticaEvento>& pratica_eventi_table() {
  // Ids travel in links (?evento_id=): AUTOINCREMENT keeps a deleted
  // event's id from naming a later one.
  static const Table<PraticaEvento> t{
      "pratica_eventi",
      {
          col("id", &PraticaEvento::id).autoincrement(),
          col("pratica_id", &PraticaEvento::pratica_id).not_null().references("pratiche", "id", OnDelete::Cascade).index(),
          col("titolo", &PraticaEvento::titolo).type("VARCHAR(255)").not_null(),
          col("descrizione", &PraticaEvento::descrizione).type("TEXT"),
          col("start_dt", &PraticaEvento::start_dt).timestamp().not_null(),
          col("end_dt", &PraticaEvento::end_dt).timestamp(),
          col("luogo", &PraticaEvento::luogo).type("VARCHAR(255)"),
          col("google_event_id", &PraticaEvento::google_event_id).type("VARCHAR(255)").index(),
          col("created_at", &PraticaEvento::created_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
          col("updated_at", &PraticaEvento::updated_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      }};
  return t;
}

}  // namespace novatrio
