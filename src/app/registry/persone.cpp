#include "app/registry/persone.h"

#include "app/core/app.h"
#include "app/registry/attachments.h"
#include "app/core/registry.h"

namespace novatrio {

using platform::Json;

namespace {

std::string label(const Persona& p, const char* fallback) {
  std::string cognome = trim(p.cognome.value_or("")), nome = trim(p.nome.value_or(""));
  std::string den = trim(p.denominazione.value_or(""));
  std::string base = cognome;
  if (!nome.empty()) base += (base.empty() ? "" : " ") + nome;
  if (!den.empty()) return base.empty() ? den : base + " (" + den + ")";
  return base.empty() ? fallback : base;
}

Json log_details(const Persona& p, bool contacts) {
  Json d = Json::object();
  d["label"] = build_persona_label(p);
  if (contacts) {
    d["email"] = p.email ? Json(*p.email) : Json(nullptr);
    d["pec"] = p.pec ? Json(*p.pec) : Json(nullptr);
  }
  return d;
}

}  // namespace

std::string build_persona_label(const Persona& p) { return label(p, "(Senza nome)"); }
std::string label_persona(const Persona& p) { return label(p, "(sconosciuto)"); }

void create_persona(platform::sql::Session& db, const Utente& me, Persona& p) {
  persone_table().insert(db, p);
  db.commit();
  log_operazione(db, &me, azione::crea_persona, "Persona", p.id, log_details(p, true));
  db.commit();
}

void update_persona(platform::sql::Session& db, const Utente& me, Persona& p) {
  touch(p.updated_at);
  persone_table().update(db, p);
  db.commit();
  log_operazione(db, &me, azione::modifica_persona, "Persona", p.id, log_details(p, true));
  db.commit();
}

bool delete_persona(App& app, platform::sql::Session& db, const Utente& me, std::int64_t id) {
  auto p = persone_table().get(db, id);
  if (!p) return false;
  persone_table().remove(db, id);
  db.commit();
  log_operazione(db, &me, azione::elimina_persona, "Persona", id, log_details(*p, false));
  db.commit();
  remove_person_documents(app, id);
  return true;
}

}  // namespace novatrio
