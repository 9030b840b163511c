#include "app/registry/models_registry.h"

#include "platform/util/countries.h"

namespace novatrio {

using namespace platform::sql;

bool classificazione::valid(const std::string& v) { return v == fisica || v == giuridica; }
bool natura::valid(const std::string& v) { return v == privato || v == pa; }

const Table<Persona>& persone_table() {
  static const Table<Persona> t{
      "persone",
      {
          col("id", &Persona::id).autoincrement(),
          col("classificazione", &Persona::classificazione)
              .type("VARCHAR(9)")
              .not_null()
              .default_sql("'fisica'")
              .choices({classificazione::fisica, classificazione::giuridica}),
          col("denominazione", &Persona::denominazione).index(),
          col("nome", &Persona::nome),
          col("cognome", &Persona::cognome).index(),
          col("is_cliente", &Persona::is_cliente).not_null().default_boolean(false),
          col("is_controparte", &Persona::is_controparte).not_null().default_boolean(false),
          col("is_avvocato", &Persona::is_avvocato).not_null().default_boolean(false),
          col("is_consulente", &Persona::is_consulente).not_null().default_boolean(false),
          col("natura", &Persona::natura)
              .type("VARCHAR(7)")
              .not_null()
              .default_sql("'privato'")
              .choices({natura::privato, natura::pa}),
          col("telefono_fisso", &Persona::telefono_fisso),
          col("telefono_cellulare", &Persona::telefono_cellulare),
          col("email", &Persona::email),
          col("pec", &Persona::pec),
          col("sito_web", &Persona::sito_web),
          col("cf", &Persona::cf).index(),
          col("piva", &Persona::piva).index(),
          col("iban", &Persona::iban),
          col("indirizzo", &Persona::indirizzo),
          col("cap", &Persona::cap),
          col("citta", &Persona::citta),
          col("provincia", &Persona::provincia),
          col("nazione", &Persona::nazione)
              .type("VARCHAR(2)")
              .not_null()
              .default_sql("'IT'")
              .choices({platform::util::iso_country_codes().begin(), platform::util::iso_country_codes().end()}),
          col("fatt_sdi", &Persona::fatt_sdi),
          col("fatt_cig", &Persona::fatt_cig),
          col("fatt_cup", &Persona::fatt_cup),
          col("fatt_cuu", &Persona::fatt_cuu),
          col("fatt_split_payment", &Persona::fatt_split_payment).not_null().default_boolean(false),
          col("note", &Persona::note),
          col("version", &Persona::version).not_null().default_sql("1"),
          col("created_at", &Persona::created_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
          col("updated_at", &Persona::updated_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      }};
  return t;
}

const Table<PersonaDocumento>& persone_documenti_table() {
  static const Table<PersonaDocumento> t{
      "persone_documenti",
      {
          col("id", &PersonaDocumento::id).primary_key(),
          col("persona_id", &PersonaDocumento::persona_id).not_null().references("persone", "id", OnDelete::Cascade).index(),
          col("filename", &PersonaDocumento::filename).not_null(),
          col("display_name", &PersonaDocumento::display_name).not_null(),
          col("uploaded_at", &PersonaDocumento::uploaded_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      }};
  return t;
}

const Table<Pratica>& pratiche_table() {
  static const Table<Pratica> t{
      "pratiche",
      {
          col("id", &Pratica::id).autoincrement(),
          col("numero", &Pratica::numero).not_null().unique().index(),
          col("in_corso", &Pratica::in_corso).not_null().default_boolean(true),
          col("responsabile_id", &Pratica::responsabile_id).references("utenti", "id", OnDelete::SetNull).index(),
          col("creato_da_id", &Pratica::creato_da_id).references("utenti", "id", OnDelete::SetNull).index(),
          col("created_at", &Pratica::created_at).timestamp().default_sql("CURRENT_TIMESTAMP"),
          col("updated_at", &Pratica::updated_at).timestamp().default_sql("CURRENT_TIMESTAMP"),
          col("curia", &Pratica::curia).type("VARCHAR(120)"),
          col("valore_causa", &Pratica::valore_causa),
          col("rg_numero", &Pratica::rg_numero),
          col("rg_anno", &Pratica::rg_anno),
          col("version", &Pratica::version).not_null().default_sql("1"),
      }};
  return t;
}

namespace {
Table<PraticaPersona> party_table(const char* name, const char* unique_name) {
  return Table<PraticaPersona>{
      name,
      {
          col("id", &PraticaPersona::id).primary_key(),
          col("pratica_id", &PraticaPersona::pratica_id).not_null().references("pratiche", "id", OnDelete::Cascade).index(),
          col("persona_id", &PraticaPersona::persona_id).not_null().references("persone", "id", OnDelete::Cascade).index(),
      },
      {unique(unique_name, {"pratica_id", "persona_id"})}};
}

Table<PraticaProf> prof_table(const char* name, const char* link_column, const char* link_table, const char* unique_name) {
  return Table<PraticaProf>{
      name,
      {
          col("id", &PraticaProf::id).primary_key(),
          col(link_column, &PraticaProf::link_id).not_null().references(link_table, "id", OnDelete::Cascade).index(),
          col("professionista_id", &PraticaProf::professionista_id).not_null().references("persone", "id", OnDelete::Cascade).index(),
          col("ruolo", &PraticaProf::ruolo).type("VARCHAR(20)").not_null(),
      },
      {unique(unique_name, {link_column, "professionista_id", "ruolo"})}};
}

Table<PraticaRuolo> role_table(const char* name) {
  return Table<PraticaRuolo>{
      name,
      {
          col("id", &PraticaRuolo::id).primary_key(),
          col("pratica_id", &PraticaRuolo::pratica_id).not_null().references("pratiche", "id", OnDelete::Cascade).index(),
          col("persona_id", &PraticaRuolo::persona_id).not_null().references("persone", "id", OnDelete::Cascade).index(),
          col("ruolo", &PraticaRuolo::ruolo).type("VARCHAR(50)"),
      }};
}
}  // namespace

const Table<PraticaPersona>& pratica_clienti_table() {
  static const auto t = party_table("pratica_clienti", "uq_pratica_cliente");
  return t;
}
const Table<PraticaPersona>& pratica_controparti_table() {
  static const auto t = party_table("pratica_controparti", "uq_pratica_controparte");
  return t;
}
const Table<PraticaProf>& pratica_clienti_prof_table() {
  static const auto t = prof_table("pratica_clienti_prof", "pratica_cliente_id", "pratica_clienti", "uq_pc_prof_unique");
  return t;
}
const Table<PraticaProf>& pratica_controparti_prof_table() {
  static const auto t =
      prof_table("pratica_controparti_prof", "pratica_controparte_id", "pratica_controparti", "uq_pcpr_prof_unique");
  return t;
}
const Table<PraticaRuolo>& pratica_giudici_table() {
  static const auto t = role_table("pratica_giudici");
  return t;
}
const Table<PraticaRuolo>& pratica_ctu_table() {
  static const auto t = role_table("pratica_ctu");
  return t;
}

}  // namespace novatrio
