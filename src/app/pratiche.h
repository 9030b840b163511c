#pragma once
// Practices: numbering, the name lookup shared with the XML import, and the
// pieces of the practice page that the parties routes provide.
#include <cstdint>
#include <optional>
#include <string>

#include "app/models_registry.h"
#include "app/render.h"
#include "platform/sql/db.h"
#include "platform/web/router.h"

namespace novatrio {

struct App;

// Highest numero plus 1, or 1 for an empty table. Call inside the
// transaction that inserts, so that the read and the write see one state.
std::int64_t next_pratica_numero(platform::sql::Session& db);

// Stores `p` with the next free number (p.numero is overwritten), committing
// it; a number taken meanwhile by another writer is retried with the
// following one. The session must have nothing uncommitted. Hooks and log
// entries are the caller's.
void insert_with_next_numero(platform::sql::Session& db, Pratica& p);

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

// The link routes and the court-data update; mounted by mount_pratiche.
void mount_pratiche_parti(platform::web::Router& router, App& app);

}  // namespace novatrio
