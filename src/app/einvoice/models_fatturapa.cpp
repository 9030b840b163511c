#include "app/einvoice/models_fatturapa.h"

namespace novatrio {

using namespace platform::sql;

const Table<FatturaPAProgressivo>& fatturapa_progressivo_table() {
  using P = FatturaPAProgressivo;
  static const Table<P> t{
      "fatturapa_progressivo",
      {
          col("id", &P::id).primary_key(),
          col("ultimo_progressivo", &P::ultimo_progressivo).not_null().default_sql("0"),
          col("updated_at", &P::updated_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      }};
  return t;
}

std::int64_t peek_progressivo_invio(Session& db) {
  auto last =
      db.scalar<std::optional<std::int64_t>>("SELECT ultimo_progressivo FROM fatturapa_progressivo WHERE id = 1");
  return last.value_or(0) + 1;
}

std::int64_t take_progressivo_invio(Session& db) {
  // One statement inside the write transaction: two senders at once queue on
  // the write lock and each reads the other's increment. The stored row is
  // named by its table: beside excluded, a bare column is ambiguous to some
  // engines.
  db.begin_write();
  auto taken = db.scalar<std::int64_t>(
      "INSERT INTO fatturapa_progressivo (id, ultimo_progressivo) VALUES (1, 1) "
      "ON CONFLICT(id) DO UPDATE SET ultimo_progressivo = fatturapa_progressivo.ultimo_progressivo + 1, "
      "updated_at = CURRENT_TIMESTAMP "
      "RETURNING ultimo_progressivo");
  db.commit();
  return taken;
}

}  // namespace novatrio
