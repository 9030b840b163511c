#include "app/registry/import_persone.h"

#include <unordered_set>
#include <vector>

#include "app/core/bulk_write.h"
#include "app/registry/import_xml.h"
#include "app/registry/models_registry.h"
#include "app/core/registry.h"
#include "app/core/validation.h"
#include "app/core/values.h"
#include "app/registry/search.h"
#include "platform/sql/dialect.h"
#include "platform/sql/text_index.h"
#include "platform/util/log.h"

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

// An address that would break into mail headers is left out; 1 when it was.
int drop_unsafe(std::optional<std::string>& address, const char* label) {
  if (!address || !email_field_error(label, *address)) return 0;
  address.reset();
  return 1;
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

// The people of the file that the register and the file's earlier people
// do not already name, with the reasons kept in the counts.
struct PersonePlan {
  std::vector<const Persona*> create;
  std::vector<std::string> cfs, pivas;  // of the people created
  PersoneImport counts;
};

// `dropped[i]`: the addresses left out of people[i].
PersonePlan resolve(sql::Session& db, const std::vector<Persona>& people, const std::vector<int>& dropped,
                    Progress& progress) {
  progress.step("Controllo dei dati", people.size(), "persone");
  PersonePlan plan;
  std::unordered_set<std::string> cfs, pivas;
  auto named = [&](std::unordered_set<std::string>& in_file, const char* column, const std::optional<std::string>& v) {
    return v && (in_file.contains(*v) ||
                 db.scalar<std::optional<std::int64_t>>(
                       std::string("SELECT id FROM persone WHERE ") + column + " = ? LIMIT 1", *v)
                     .has_value());
  };
  for (std::size_t i = 0; i < people.size(); ++i) {
    if (i % 1024 == 0) progress.advance(i);
    const Persona& p = people[i];
    if (named(cfs, "cf", p.cf) || named(pivas, "piva", p.piva)) {
      ++plan.counts.reused;
      continue;
    }
    plan.create.push_back(&p);
    plan.counts.dropped_addresses += dropped[i];
    if (p.cf && cfs.insert(*p.cf).second) plan.cfs.push_back(*p.cf);
    if (p.piva && pivas.insert(*p.piva).second) plan.pivas.push_back(*p.piva);
  }
  progress.advance(people.size());
  plan.counts.created = static_cast<std::int64_t>(plan.create.size());
  return plan;
}

// Nobody got one of the new people's tax codes or VAT numbers meanwhile:
// one look through each index for the whole plan.
bool still_holds(sql::Session& db, const PersonePlan& plan) {
  return !db.scalar<bool>("SELECT EXISTS (SELECT 1 FROM persone WHERE " + sql::in_list("cf") +
                              ") OR EXISTS (SELECT 1 FROM persone WHERE " + sql::in_list("piva") + ")",
                          sql::List(plan.cfs), sql::List(plan.pivas));
}

// The search index is left to index_backlog: building it row by row would
// hold the write lock several times longer than the rows themselves.
void write(sql::Session& db, const PersonePlan& plan, Progress& progress) {
  progress.step("Scrittura nel database", plan.create.size(), "persone");
  std::uint64_t done = 0;
  sql::without_trigram_index(db, persone_search_index(),
                             [&] { insert_rows(db, persone_table(), plan.create, progress, done); });
}

// The new people reach the search in short transactions of their own, so
// that colleagues' writes go on between them. Should it stop (the database
// busy for long), the people are imported all the same and the next start
// indexes the rest.
void index_backlog(sql::Session& db, Progress& progress) {
  progress.step("Indicizzazione per la ricerca", sql::trigram_backlog_rows(db, persone_search_index()), "persone");
  sql::CatchUp options;
  options.progress = [&](std::uint64_t done, std::uint64_t) { progress.advance(done); };
  try {
    sql::catch_up_trigram_index(db, persone_search_index(), options);
  } catch (const sql::Error& e) {
    db.rollback();
    platform::util::log_line(platform::util::LogLevel::warning,
                             std::string("[Novatrio] Indicizzazione delle persone importate rinviata: ") + e.what());
  }
}

}  // namespace

PersoneImport import_persone_xml(sql::Session& db, std::string_view bytes, Progress& progress) {
  progress.step("Lettura del file", bytes.size(), "byte");
  std::vector<Persona> people;
  std::vector<int> dropped;
  {
    pugi::xml_document doc;
    xml_import::load(doc, bytes, xml_import::Encoding::declared);
    for (pugi::xml_node e : doc.document_element().children("persona")) {
      Persona& p = people.emplace_back(read_persona(e));
      dropped.push_back(drop_unsafe(p.email, "Email") + drop_unsafe(p.pec, "PEC"));
    }
  }
  progress.advance(bytes.size());
  PersonePlan plan = resolve_then_write(
      db, [&](sql::Session& s) { return resolve(s, people, dropped, progress); }, still_holds,
      [&](sql::Session& s, const PersonePlan& p) { write(s, p, progress); });
  index_backlog(db, progress);
  return plan.counts;
}

}  // namespace novatrio
