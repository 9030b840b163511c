#pragma once
// People register operations shared by the pages, the REST resources and the
// imports: each stores the record, writes its operation-log entry and commits.
#include <cstdint>
#include <string>

#include "app/core/models.h"
#include "app/registry/models_registry.h"
#include "platform/sql/db.h"

namespace novatrio {

struct App;

// Log actions of the people register.
namespace azione {
inline constexpr const char* crea_persona = "crea_persona";
inline constexpr const char* modifica_persona = "modifica_persona";
inline constexpr const char* elimina_persona = "elimina_persona";
inline constexpr const char* upload_doc_persona = "upload_doc_persona";
inline constexpr const char* delete_doc_persona = "delete_doc_persona";
}  // namespace azione

// Inserts p (p.id is set), then its log entry.
void create_persona(platform::sql::Session& db, const Utente& me, Persona& p);
// Writes p over the stored row (updated_at set now), then its log entry.
void update_persona(platform::sql::Session& db, const Utente& me, Persona& p);
// Removes the person (its links go with it), logs it, then empties its
// documents folder. False when there is no such person.
bool delete_persona(App& app, platform::sql::Session& db, const Utente& me, std::int64_t id);

// Person labels: surname and first name, then the denominazione in parentheses.
std::string build_persona_label(const Persona& p);  // fallback "(Senza nome)"
std::string label_persona(const Persona& p);        // fallback "(sconosciuto)"

}  // namespace novatrio
