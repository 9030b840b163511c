#include "app/core/models.h"

namespace novatrio {

using namespace platform::sql;

const Table<Utente>& utenti_table() {
  static const Table<Utente> t{"utenti",
                               {
                                   col("id", &Utente::id).autoincrement(),
                                   col("email", &Utente::email).type("VARCHAR(255)").unique().index(),
                                   col("password_hash", &Utente::password_hash).type("VARCHAR(255)"),
                                   col("ruolo", &Utente::ruolo).type("VARCHAR(100)"),
                                   col("is_admin", &Utente::is_admin).not_null().default_boolean(false),
                                   col("is_active", &Utente::is_active).not_null().default_boolean(true),
                                   col("nome", &Utente::nome).type("VARCHAR(100)"),
                                   col("cognome", &Utente::cognome).type("VARCHAR(100)"),
                                   col("denominazione", &Utente::denominazione).type("VARCHAR(200)"),
                                   col("telefono", &Utente::telefono).type("VARCHAR(50)"),
                                   col("telefono_mobile", &Utente::telefono_mobile).type("VARCHAR(50)"),
                                   col("pec", &Utente::pec).type("VARCHAR(255)"),
                                   col("indirizzo", &Utente::indirizzo).type("VARCHAR(255)"),
                                   col("cap", &Utente::cap).type("VARCHAR(5)"),
                                   col("citta", &Utente::citta).type("VARCHAR(100)"),
                                   col("provincia", &Utente::provincia).type("VARCHAR(2)"),
                                   col("codice_fiscale", &Utente::codice_fiscale).type("VARCHAR(16)"),
                                   col("partita_iva", &Utente::partita_iva).type("VARCHAR(16)"),
                                   col("albo_numero", &Utente::albo_numero).type("VARCHAR(50)"),
                                   col("albo_provincia", &Utente::albo_provincia).type("VARCHAR(2)"),
                                   col("albo_data_iscrizione", &Utente::albo_data_iscrizione),
                                   col("version", &Utente::version).not_null().default_sql("1"),
                                   col("created_at", &Utente::created_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
                                   col("updated_at", &Utente::updated_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
                               }};
  return t;
}

void touch(std::string& updated_at) {
  auto now = platform::util::utc_now();
  updated_at = platform::util::to_iso(platform::util::DateTime(now.date(), now.hour(), now.minute(), now.second(), 0), ' ');
}

const Table<LogOperazione>& log_operazioni_table() {
  static const Table<LogOperazione> t{
      "log_operazioni",
      {
          col("id", &LogOperazione::id).primary_key(),
          col("timestamp", &LogOperazione::timestamp).timestamp().not_null().default_sql("CURRENT_TIMESTAMP").index(),
          col("utente_id", &LogOperazione::utente_id).references("utenti", "id", OnDelete::SetNull).index(),
          col("azione", &LogOperazione::azione).type("VARCHAR(50)").not_null(),
          col("entita", &LogOperazione::entita).type("VARCHAR(50)").not_null(),
          col("entita_id", &LogOperazione::entita_id),
          col("dettagli", &LogOperazione::dettagli),
      }};
  return t;
}

}  // namespace novatrio
