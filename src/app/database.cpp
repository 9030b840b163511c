#include "app/database.h"

#include "app/models.h"
#include "app/models_contabilita.h"
#include "app/models_email.h"
#include "app/models_fatturapa.h"
#include "app/models_registry.h"
#include "platform/sql/text_index.h"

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
      fatturapa_progressivo_table(),
  };
}

// The people search's side table: the twenty columns the list looks into.
// Declared where it is used (routers/persone.cpp, routers/pratiche.cpp).
const platform::sql::TrigramIndex& persone_search_index() {
  static const platform::sql::TrigramIndex index{
      "persone_search",
      "persone",
      "id",
      {"denominazione", "cognome", "nome", "email", "pec", "sito_web", "cf", "piva", "iban", "indirizzo", "cap",
       "citta", "provincia", "telefono_fisso", "telefono_cellulare", "fatt_sdi", "fatt_cig", "fatt_cup", "fatt_cuu",
       "note"}};
  return index;
}

void init_db(Database& db) { init_db(db, all_tables()); }

void init_db(Database& db, const std::vector<platform::sql::TableRef>& tables) {
  platform::sql::init_db(db.engine(), tables);
  auto s = db.session();
  platform::sql::ensure_trigram_index(s, persone_search_index());
}

}  // namespace novatrio
