#include "app/registry/import_persone.h"

#include "app/registry/import_xml.h"
#include "app/registry/models_registry.h"
#include "app/core/registry.h"
#include "app/core/validation.h"
#include "app/core/values.h"

namespace novatrio {

namespace sql = platform::sql;
using xml_import::child_text;

namespace {

struct TextField {
  const char* element;
  std::optional<std::string> Persona::*member;
};
// The tax code is read apart: `codfisc`, or `cf` when that is empty.
const TextField kTexts[] = {
    {"denominazione", &Persona::denominazione},
    {"nome", &Persona::nome},
    {"cognome", &Persona::cognome},
    {"email", &Persona::email},
    {"pec", &Persona::pec},
    {"piva", &Persona::piva},
    {"via", &Persona::indirizzo},
    {"cap", &Persona::cap},
    {"citta", &Persona::citta},
    {"provincia", &Persona::provincia},
    {"telefono", &Persona::telefono_fisso},
    {"cellulare", &Persona::telefono_cellulare},
};

struct FlagField {
  const char* element;
  bool Persona::*member;
};
const FlagField kFlags[] = {
    {"cliente", &Persona::is_cliente},
    {"controparte", &Persona::is_controparte},
    {"avvocato", &Persona::is_avvocato},
    {"consulente", &Persona::is_consulente},
};

std::optional<std::string> field(pugi::xml_node e, const char* element) {
  return non_empty(trim(child_text(e, element)));
}

// An address that would break into mail headers is left out.
void drop_unsafe(std::optional<std::string>& address, const char* label, PersoneImport& counts) {
  if (address && email_field_error(label, *address)) {
    address.reset();
    ++counts.dropped_addresses;
  }
}

Persona read_persona(pugi::xml_node e) {
  Persona p;
  for (const auto& f : kTexts) p.*f.member = field(e, f.element);
  p.cf = field(e, "codfisc");
  if (!p.cf) p.cf = field(e, "cf");
  // Only the text 1 sets a flag (si, true or 2 do not).
  for (const auto& f : kFlags) p.*f.member = trim(child_text(e, f.element)) == "1";
  p.classificazione = p.nome || p.cognome ? classificazione::fisica : classificazione::giuridica;
  return p;
}

// The person the file's tax code, or else its VAT number, already names.
bool already_stored(sql::Session& db, const Persona& p) {
  if (p.cf && db.scalar<std::optional<std::int64_t>>("SELECT id FROM persone WHERE cf = ? ORDER BY id LIMIT 1", *p.cf))
    return true;
  return p.piva &&
         db.scalar<std::optional<std::int64_t>>("SELECT id FROM persone WHERE piva = ? ORDER BY id LIMIT 1", *p.piva);
}

}  // namespace

PersoneImport import_persone_xml(sql::Session& db, std::string_view bytes, Progress& progress) {
  pugi::xml_document doc;
  progress.step("Lettura del file", bytes.size(), "byte");
  xml_import::load(doc, bytes, xml_import::Encoding::declared);
  PersoneImport counts;
  auto all = doc.document_element().children("persona");
  const auto total = static_cast<std::uint64_t>(std::distance(all.begin(), all.end()));
  progress.step("Scrittura delle persone", total, "persone");
  std::uint64_t seen = 0;
  db.begin_write();
  for (pugi::xml_node e : all) {
    progress.advance(seen++);
    Persona p = read_persona(e);
    if (already_stored(db, p)) {
      ++counts.reused;
      continue;
    }
    drop_unsafe(p.email, "Email", counts);
    drop_unsafe(p.pec, "PEC", counts);
    persone_table().insert(db, p);
    ++counts.created;
  }
  db.commit();
  return counts;
}

}  // namespace novatrio
