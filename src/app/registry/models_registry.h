#pragma once
// The records of the registers: people, practices and their links.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/models.h"
#include "app/core/sql_types.h"
#include "platform/sql/schema.h"

namespace novatrio {

// ClassificazioneEnum and NaturaEnum are stored as their text values.
namespace classificazione {
inline constexpr const char* fisica = "fisica";
inline constexpr const char* giuridica = "giuridica";
bool valid(const std::string& v);
}  // namespace classificazione
namespace natura {
inline constexpr const char* privato = "privato";
inline constexpr const char* pa = "pa";
bool valid(const std::string& v);
}  // namespace natura

struct Persona {
  std::int64_t id = 0;
  std::string classificazione = classificazione::fisica;
  std::optional<std::string> denominazione;
  std::optional<std::string> nome;
  std::optional<std::string> cognome;
  bool is_cliente = false;
  bool is_controparte = false;
  bool is_avvocato = false;
  bool is_consulente = false;
  std::string natura = natura::privato;
  std::optional<std::string> telefono_fisso;
  std::optional<std::string> telefono_cellulare;
  std::optional<std::string> email;
  std::optional<std::string> pec;
  std::optional<std::string> sito_web;
  std::optional<std::string> cf;
  std::optional<std::string> piva;
  std::optional<std::string> iban;
  std::optional<std::string> indirizzo;
  std::optional<std::string> cap;
  std::optional<std::string> citta;
  std::optional<std::string> provincia;
  std::string nazione = "IT";  // ISO 3166-1 alpha-2
  std::optional<std::string> fatt_sdi;
  std::optional<std::string> fatt_cig;
  std::optional<std::string> fatt_cup;
  std::optional<std::string> fatt_cuu;
  bool fatt_split_payment = false;
  std::optional<std::string> note;
  std::int64_t version = 1;
  std::string created_at;
  std::string updated_at;
};

struct PersonaDocumento {
  std::int64_t id = 0;
  std::int64_t persona_id = 0;
  std::string filename;
  std::string display_name;
  std::string uploaded_at;
};

struct Pratica {
  std::int64_t id = 0;
  std::int64_t numero = 0;
  bool in_corso = true;
  std::optional<std::int64_t> responsabile_id;
  std::optional<std::int64_t> creato_da_id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> curia;
  std::optional<std::int64_t> valore_causa;
  std::optional<std::int64_t> rg_numero;
  std::optional<std::int64_t> rg_anno;
  std::int64_t version = 1;
};

// Client and counterparty links of a practice.
struct PraticaPersona {
  std::int64_t id = 0;
  std::int64_t pratica_id = 0;
  std::int64_t persona_id = 0;
};
using PraticaCliente = PraticaPersona;
using PraticaControparte = PraticaPersona;

// A professional (lawyer or consultant) assisting one client or counterparty link.
struct PraticaProf {
  std::int64_t id = 0;
  std::int64_t link_id = 0;  // pratica_cliente_id or pratica_controparte_id
  std::int64_t professionista_id = 0;
  std::string ruolo;         // "avvocato" or "consulente"
};
using PraticaClienteProf = PraticaProf;
using PraticaControparteProf = PraticaProf;

// Judges and court experts of a practice.
struct PraticaRuolo {
  std::int64_t id = 0;
  std::int64_t pratica_id = 0;
  std::int64_t persona_id = 0;
  std::optional<std::string> ruolo;
};
using PraticaGiudice = PraticaRuolo;
using PraticaCTU = PraticaRuolo;

const platform::sql::Table<Persona>& persone_table();
const platform::sql::Table<PersonaDocumento>& persone_documenti_table();
const platform::sql::Table<Pratica>& pratiche_table();
const platform::sql::Table<PraticaPersona>& pratica_clienti_table();
const platform::sql::Table<PraticaPersona>& pratica_controparti_table();
const platform::sql::Table<PraticaProf>& pratica_clienti_prof_table();
const platform::sql::Table<PraticaProf>& pratica_controparti_prof_table();
const platform::sql::Table<PraticaRuolo>& pratica_giudici_table();
const platform::sql::Table<PraticaRuolo>& pratica_ctu_table();

}  // namespace novatrio
