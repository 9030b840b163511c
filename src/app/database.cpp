#include "app/database.h"

#include "app/models.h"
#include "app/models_contabilita.h"
#include "app/models_email.h"
#include "app/models_registry.h"

namespace novatrio {

namespace {
std::filesystem::path prepared(const std::filesystem::path& p) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  return p;
}
}  // namespace

Database::Database(const std::filesystem::path& db_path)
    : path_(prepared(db_path)), pool_(path_.string()) {}

std::vector<platform::sql::TableRef> all_tables() {
  return {
      utenti_table(),
      log_operazioni_table(),
      persone_table(),
      persone_documenti_table(),
      pratiche_table(),
      pratica_clienti_table(),
      pratica_controparti_table(),
      pratica_clienti_prof_table(),
      pratica_controparti_prof_table(),
      pratica_giudici_table(),
      pratica_ctu_table(),
      email_settings_table(),
      documenti_onorari_table(),
      documenti_onorari_voci_table(),
      movimenti_contabili_table(),
      contabilita_impostazioni_table(),
  };
}

void init_db(Database& db) { platform::sql::init_db(db.engine(), all_tables()); }

}  // namespace novatrio
