#pragma once
// Practices: numbering, the name lookup shared with the XML import, and the
// pieces of the practice page that the parties routes provide.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/models.h"
#include "app/registry/models_registry.h"
#include "app/core/render.h"
#include "platform/sql/db.h"
#include "platform/web/router.h"

namespace novatrio {

struct App;

// Practice numbers run from 1 to this; larger ones are refused.
inline constexpr std::int64_t kMaxNumeroPratica = 999'999'999;
inline constexpr const char* kNumeroFuoriIntervallo =
    "Il numero della pratica deve essere un numero intero da 1 a 999.999.999.";
inline constexpr const char* kNoNumeroLeft = "Non ci sono più numeri di pratica disponibili (massimo 999.999.999).";
inline constexpr const char* kNoResponsabile = "Il responsabile indicato non esiste.";
bool numero_pratica_valid(std::int64_t numero);

namespace azione {
inline constexpr const char* crea_pratica = "crea_pratica";
inline constexpr const char* crea_pratica_da_persona = "crea_pratica_da_persona";
inline constexpr const char* modifica_pratica = "modifica_pratica";
inline constexpr const char* elimina_pratica = "elimina_pratica";
inline constexpr const char* modifica_pratica_giudiziale = "modifica_pratica_giudiziale";
}  // namespace azione

// Highest numero plus 1, or 1 for an empty table (past the last number:
// kMaxNumeroPratica + 1, which insert_with_next_numero refuses). Call inside the
// transaction that inserts, so that the read and the write see one state.
std::int64_t next_pratica_numero(platform::sql::Session& db);

// Stores `p` with the next free number (p.numero is overwritten), committing
// it; a number taken meanwhile by another writer is retried with the
// following one. The session must have nothing uncommitted. Hooks and log
// entries are the caller's. No number left: HttpError 400.
void insert_with_next_numero(platform::sql::Session& db, Pratica& p);

// Creates a practice from the new-practice form: `numero` as typed (the next
// free one when absent), p.responsabile_id as chosen (the creator when
// unset); runs the practice-created hooks, logs, commits. Returns the form's
// refusal message instead when the number is taken or out of range or the
// responsible user does not exist; nothing is stored then.
std::optional<std::string> create_pratica(App& app, platform::sql::Session& db, const Utente& me, Pratica& p,
                                          std::optional<std::int64_t> numero);
// A practice with the next number and the person as its client (the
// person's page action); the caller checked that the person exists.
Pratica create_pratica_for_cliente(App& app, platform::sql::Session& db, const Utente& me, std::int64_t persona_id);

enum class UpdateOutcome { saved, bad_numero, duplicate, no_responsabile };
// Writes p (number, status, responsible) over the stored row and logs it.
UpdateOutcome update_pratica(platform::sql::Session& db, const Utente& me, Pratica& p);
// Logs, then removes the practice (its links and events go with it); false when missing.
bool delete_pratica(platform::sql::Session& db, const Utente& me, std::int64_t id);
// Runs the practice-deleted hooks; every route that deletes a practice calls it once committed.
void run_pratica_deleted_hooks(App& app, std::int64_t id);

// The person a free-text name stands for: exact denominazione; else, for
// "Surname First", exact cognome and nome split at the first space; else the
// first denominazione containing the name. Lowest id wins; exact comparisons
// are case-sensitive. An empty name finds nobody.
std::optional<Persona> find_persona_by_nome(platform::sql::Session& db, const std::optional<std::string>& name);

// A person as the practice pages show it: its columns plus `label`.
jinja::Value persona_value(const Persona& p);

// Client and counterparty sides of a practice share their shape.
enum class PartySide { clienti, controparti };

// `clienti_blocks` / `controparti_blocks` of the practice page: per link, in
// creation order, {link, persona (null when gone), prof_rows: [(prof link,
// person)] by the professional's cognome, nome, denominazione}.
jinja::List party_blocks(platform::sql::Session& db, std::int64_t pratica_id, PartySide side);

// `giudici_rows` / `ctu_rows`: (link, person) pairs by cognome, nome, denominazione.
jinja::List judge_rows(platform::sql::Session& db, std::int64_t pratica_id);
jinja::List expert_rows(platform::sql::Session& db, std::int64_t pratica_id);

class Routes;
// The link routes and the court-data update; mounted by mount_pratiche.
void mount_pratiche_parti(Routes& r);

}  // namespace novatrio
