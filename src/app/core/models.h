#pragma once
// The records of the core: users and the operation log.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/sql_types.h"
#include "platform/sql/schema.h"

namespace novatrio {

struct Utente {
  std::int64_t id = 0;
  std::optional<std::string> email;
  std::optional<std::string> password_hash;
  std::optional<std::string> ruolo;
  bool is_admin = false;
  bool is_active = true;
  std::optional<std::string> nome;
  std::optional<std::string> cognome;
  std::optional<std::string> denominazione;
  std::optional<std::string> telefono;
  std::optional<std::string> telefono_mobile;
  std::optional<std::string> pec;
  std::optional<std::string> indirizzo;
  std::optional<std::string> cap;
  std::optional<std::string> citta;
  std::optional<std::string> provincia;
  std::optional<std::string> codice_fiscale;
  std::optional<std::string> partita_iva;
  std::optional<std::string> albo_numero;
  std::optional<std::string> albo_provincia;
  std::optional<platform::util::Date> albo_data_iscrizione;
  std::int64_t version = 1;
  std::string created_at;
  std::string updated_at;
};

const platform::sql::Table<Utente>& utenti_table();

struct LogOperazione {
  std::int64_t id = 0;
  std::string timestamp;  // database default: UTC, whole seconds
  std::optional<std::int64_t> utente_id;
  std::string azione;
  std::string entita;
  std::optional<std::int64_t> entita_id;
  std::optional<std::string> dettagli;
};

const platform::sql::Table<LogOperazione>& log_operazioni_table();

// Sets updated_at to the database's notion of now (UTC, whole seconds).
void touch(std::string& updated_at);

}  // namespace novatrio
