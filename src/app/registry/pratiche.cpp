#include "app/registry/pratiche.h"

#include "app/core/app.h"
#include "app/core/database.h"
#include "app/core/registry.h"
#include "platform/sql/dialect.h"
#include "app/registry/search.h"
#include "platform/sql/text_index.h"
#include "platform/web/error.h"

namespace novatrio {

namespace sql = platform::sql;
namespace web = platform::web;
using platform::Json;

// ---- numbering and name lookup -------------------------------------------

std::int64_t next_pratica_numero(sql::Session& db) {
  // MAX(numero) cannot overflow past the highest number a form accepts;
  // a larger one stored by hand leaves no next number.
  auto highest = db.scalar<std::optional<std::int64_t>>("SELECT MAX(numero) FROM pratiche").value_or(0);
  return highest >= kMaxNumeroPratica ? kMaxNumeroPratica + 1 : highest + 1;
}

void insert_with_next_numero(sql::Session& db, Pratica& p) {
  // The write transaction makes the read and the insert one step for writers of
  // this file; the retry covers a writer that read its number outside one.
  for (int attempt = 0;; ++attempt) {
    db.begin_write();
    p.numero = next_pratica_numero(db);
    if (p.numero > kMaxNumeroPratica) {
      db.rollback();
      throw web::HttpError(400, kNoNumeroLeft);
    }
    try {
      pratiche_table().insert(db, p);
      db.commit();
      return;
    } catch (const sql::Error& e) {
      db.rollback();
      p.id = 0;
      if (!e.is_unique() || attempt >= 20) throw;
    }
  }
}

std::optional<Persona> find_persona_by_nome(sql::Session& db, const std::optional<std::string>& name) {
  std::string n = trim(name.value_or(""));
  if (n.empty()) return std::nullopt;
  const auto& t = persone_table();
  if (auto p = t.select_one(db, "WHERE denominazione = ? ORDER BY id LIMIT 1", n)) return p;
  if (auto space = n.find(' '); space != std::string::npos) {
    std::string cognome = trim(n.substr(0, space)), nome = trim(n.substr(space + 1));
    if (!cognome.empty() && !nome.empty())
      if (auto p = t.select_one(db, "WHERE cognome = ? AND nome = ? ORDER BY id LIMIT 1", cognome, nome)) return p;
  }
  // The side table narrows the rows the LIKE looks at (a name of three
  // characters or more), so that an import's thousands of lookups do not
  // each scan the register; the LIKE decides.
  static const std::vector<std::string> kDenominazione = {"denominazione"};
  if (auto match = sql::trigram_match(n, kDenominazione)) {
    return t.select_one(db,
                        "WHERE " + sql::trigram_narrow(persone_search_index()) + " AND " +
                            sql::like_caseless("denominazione", true) + " ORDER BY id LIMIT 1",
                        *match, like_pattern(n));
  }
  return t.select_one(db, "WHERE " + sql::like_caseless("denominazione", true) + " ORDER BY id LIMIT 1",
                      like_pattern(n));
}


namespace {

bool user_exists(sql::Session& db, std::int64_t id) {
  return db.scalar<std::optional<std::int64_t>>("SELECT id FROM utenti WHERE id = ?", id).has_value();
}

std::string duplicate_message(std::int64_t numero) {
  std::string m = "Numero pratica {numero} già esistente.";
  return m.replace(m.find("{numero}"), 8, std::to_string(numero));
}

void run_created_hooks(App& app, sql::Session& db, const Pratica& p) {
  for (const auto& hook : app.pratica_created_hooks) hook(db, p);
}

// Stores p under the given number inside one write transaction; the refusal
// message when the number is taken or the responsible user is gone.
std::optional<std::string> insert_with_numero(sql::Session& db, Pratica& p, std::int64_t numero) {
  db.begin_write();
  if (db.scalar<std::optional<std::int64_t>>("SELECT id FROM pratiche WHERE numero = ?", numero)) {
    db.rollback();
    return duplicate_message(numero);
  }
  p.numero = numero;
  try {
    pratiche_table().insert(db, p);
    db.commit();
  } catch (const sql::Error& e) {
    db.rollback();
    p.id = 0;
    if (e.is_unique()) return duplicate_message(numero);
    if (e.is_foreign_key()) return std::string(kNoResponsabile);
    throw;
  }
  return std::nullopt;
}

}  // namespace

bool numero_pratica_valid(std::int64_t numero) { return numero >= 1 && numero <= kMaxNumeroPratica; }

std::optional<std::string> create_pratica(App& app, sql::Session& db, const Utente& me, Pratica& p,
                                          std::optional<std::int64_t> numero) {
  p.creato_da_id = me.id;
  if (!p.responsabile_id) p.responsabile_id = me.id;
  else if (!user_exists(db, *p.responsabile_id)) return std::string(kNoResponsabile);
  if (numero && !numero_pratica_valid(*numero)) return std::string(kNumeroFuoriIntervallo);
  if (numero) {
    if (auto refused = insert_with_numero(db, p, *numero)) return refused;
  } else if (next_pratica_numero(db) > kMaxNumeroPratica) {
    return std::string(kNoNumeroLeft);
  } else {
    insert_with_next_numero(db, p);
  }
  run_created_hooks(app, db, p);
  log_operazione(db, &me, azione::crea_pratica, "Pratica", p.id, Json{{"numero", p.numero}});
  db.commit();
  return std::nullopt;
}

Pratica create_pratica_for_cliente(App& app, sql::Session& db, const Utente& me, std::int64_t persona_id) {
  Pratica p;
  p.creato_da_id = me.id;
  p.responsabile_id = me.id;
  insert_with_next_numero(db, p);
  run_created_hooks(app, db, p);
  PraticaCliente link;
  link.pratica_id = p.id;
  link.persona_id = persona_id;
  try {
    pratica_clienti_table().insert(db, link);
    db.commit();
  } catch (const sql::Error& e) {
    // The person went away after the caller's check; the practice stays, without client.
    if (!e.is_foreign_key()) throw;
    db.rollback();
  }
  log_operazione(db, &me, azione::crea_pratica_da_persona, "Pratica", p.id,
                 Json{{"numero", p.numero}, {"persona_id", persona_id}});
  db.commit();
  return p;
}

UpdateOutcome update_pratica(sql::Session& db, const Utente& me, Pratica& p) {
  if (!numero_pratica_valid(p.numero)) return UpdateOutcome::bad_numero;
  if (db.scalar<std::optional<std::int64_t>>("SELECT id FROM pratiche WHERE numero = ? AND id <> ?", p.numero, p.id))
    return UpdateOutcome::duplicate;
  if (p.responsabile_id && !user_exists(db, *p.responsabile_id)) return UpdateOutcome::no_responsabile;
  try {
    pratiche_table().update(db, p);
    db.commit();
  } catch (const sql::Error& e) {
    if (!e.is_unique()) throw;
    return UpdateOutcome::duplicate;
  }
  log_operazione(db, &me, azione::modifica_pratica, "Pratica", p.id,
                 Json{{"numero", p.numero},
                      {"in_corso", p.in_corso},
                      {"responsabile_id", p.responsabile_id ? Json(*p.responsabile_id) : Json(nullptr)}});
  db.commit();
  return UpdateOutcome::saved;
}

bool delete_pratica(sql::Session& db, const Utente& me, std::int64_t id) {
  auto p = pratiche_table().get(db, id);
  if (!p) return false;
  // The log entry is kept even if the deletion then fails.
  log_operazione(db, &me, azione::elimina_pratica, "Pratica", id, Json{{"numero", p->numero}});
  db.commit();
  pratiche_table().remove(db, id);
  db.commit();
  return true;
}

void run_pratica_deleted_hooks(App& app, std::int64_t id) {
  for (const auto& hook : app.pratica_deleted_hooks) hook(id);
}

}  // namespace novatrio
