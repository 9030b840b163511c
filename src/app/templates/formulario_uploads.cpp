#include "app/templates/formulario_uploads.h"

namespace novatrio::formulario {

using platform::sql::Session;

const platform::sql::Table<TemplateUpload>& template_uploads_table() {
  using namespace platform::sql;
  using T = TemplateUpload;
  static const Table<T> t{
      "formulario_caricamenti",
      {
          col("relpath", &T::relpath).type("VARCHAR(1024)").primary_key(),
          col("utente_id", &T::utente_id).not_null().index().references("utenti", "id", OnDelete::Cascade),
          col("caricato_il", &T::caricato_il).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      }};
  return t;
}

void record_upload(Session& db, const std::string& relpath, std::int64_t utente_id) {
  db.exec(
      "INSERT INTO formulario_caricamenti (relpath, utente_id) VALUES (?, ?) ON CONFLICT (relpath) DO UPDATE "
      "SET utente_id = excluded.utente_id, caricato_il = CURRENT_TIMESTAMP",
      relpath, utente_id);
}

std::optional<std::int64_t> uploader_of(Session& db, const std::string& relpath) {
  return db.scalar<std::optional<std::int64_t>>("SELECT utente_id FROM formulario_caricamenti WHERE relpath = ?",
                                                relpath);
}

std::set<std::string> uploaded_by(Session& db, std::int64_t utente_id) {
  std::set<std::string> out;
  for (const auto& r : db.query("SELECT relpath FROM formulario_caricamenti WHERE utente_id = ?", utente_id))
    out.insert(r.get<std::string>(0));
  return out;
}

void forget_upload(Session& db, const std::string& relpath) {
  db.exec("DELETE FROM formulario_caricamenti WHERE relpath = ?", relpath);
}

}  // namespace novatrio::formulario
