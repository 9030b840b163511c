#include "app/registry/import_pratiche.h"

#include <set>
#include <unordered_map>

#include "app/registry/import_xml.h"
#include "app/core/decimal_columns.h"
#include "app/registry/models_registry.h"
#include "app/registry/pratiche.h"
#include "app/core/registry.h"
#include "app/core/values.h"
#include "platform/web/router.h"

namespace novatrio {

namespace sql = platform::sql;
using platform::Json;
using platform::money::Decimal;
using xml_import::child_text;

namespace {

// Names resolve to the same person throughout one import: the people do
// not change meanwhile, and an export names its regular clients many times.
class PersonLookup {
public:
  explicit PersonLookup(sql::Session& db) : db_(db) {}

  std::optional<std::int64_t> find(const std::string& name) {
    auto [it, added] = seen_.try_emplace(name);
    if (added)
      if (auto p = find_persona_by_nome(db_, name)) it->second = p->id;
    return it->second;
  }

private:
  sql::Session& db_;
  std::unordered_map<std::string, std::optional<std::int64_t>> seen_;
};

// Kept when greater than 0.
std::optional<std::int64_t> positive(const std::string& text) {
  auto n = platform::web::parse_int(text);
  if (n && *n > 0) return n;
  return std::nullopt;
}

Pratica read_pratica(pugi::xml_node e, std::int64_t numero, const Utente& me) {
  Pratica p;
  p.numero = numero;
  std::string status = ascii_lower(trim(child_text(e, "status")));
  p.in_corso = status.empty() || status == "in corso";
  p.curia = non_empty(child_text(e, "curia"));  // as written, spaces included
  p.valore_causa = read_valore_causa(child_text(e, "valore"));
  p.rg_numero = positive(child_text(e, "rg_numero"));
  p.rg_anno = positive(child_text(e, "rg_anno"));
  p.creato_da_id = me.id;
  p.responsabile_id = me.id;
  return p;
}

// Links the people that the `person` children of `group` name (in their
// `nome`), each once; names that find nobody are dropped.
void link_parties(sql::Session& db, PersonLookup& people, std::int64_t pratica_id, pugi::xml_node group,
                  const char* person, const sql::Table<PraticaPersona>& links) {
  std::set<std::int64_t> linked;
  for (pugi::xml_node entry : group.children(person)) {
    auto id = people.find(child_text(entry, "nome"));
    if (!id || !linked.insert(*id).second) continue;
    PraticaPersona link;
    link.pratica_id = pratica_id;
    link.persona_id = *id;
    links.insert(db, link);
  }
}

bool numero_taken(sql::Session& db, std::int64_t numero) {
  return db.scalar<std::optional<std::int64_t>>("SELECT id FROM pratiche WHERE numero = ?", numero).has_value();
}

}  // namespace

std::optional<std::int64_t> read_valore_causa(std::string_view raw) {
  const std::string t = trim(raw);
  if (t.empty()) return std::nullopt;
  const std::size_t last_dot = t.rfind('.');
  const std::size_t after = last_dot == std::string::npos ? 0 : t.size() - last_dot - 1;
  const bool dot_is_decimal = t.find(',') == std::string::npos && after >= 1 && after <= 2 &&
                              t.find_first_not_of("0123456789", last_dot + 1) == std::string::npos;
  std::string number;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '.') {
      if (dot_is_decimal && i == last_dot) number += '.';
    } else {
      number += t[i] == ',' ? '.' : t[i];
    }
  }
  if (!number.empty() && number.back() == '.') number += '0';  // "1500," is 1500
  auto d = Decimal::parse(number);
  if (!d || !fits_column(*d, Colonna::importo)) return std::nullopt;
  return platform::web::parse_int(d->to_fixed(0, platform::money::Rounding::Down));
}

PraticheImport import_pratiche_xml(sql::Session& db, const Utente& me, const std::string& filename,
                                   std::string_view bytes, Progress& progress) {
  pugi::xml_document doc;
  progress.step("Lettura del file", bytes.size(), "byte");
  xml_import::load(doc, bytes, xml_import::Encoding::declared);
  PraticheImport counts;
  PersonLookup people(db);
  auto all = doc.document_element().children("pratica");
  const auto total = static_cast<std::uint64_t>(std::distance(all.begin(), all.end()));
  progress.step("Scrittura delle pratiche", total, "pratiche");
  std::uint64_t seen = 0;
  db.begin_write();
  for (pugi::xml_node e : all) {
    progress.advance(seen++);
    // A number that is not a whole one, or outside the practice numbers, is
    // passed over uncounted.
    auto numero = platform::web::parse_int(child_text(e, "numero"));
    if (!numero || !numero_pratica_valid(*numero)) continue;
    if (numero_taken(db, *numero)) {
      ++counts.skipped_existing;
      continue;
    }
    Pratica p = read_pratica(e, *numero, me);
    pratiche_table().insert(db, p);
    link_parties(db, people, p.id, e.child("clienti"), "cliente", pratica_clienti_table());
    link_parties(db, people, p.id, e.child("controparti"), "controparte", pratica_controparti_table());
    ++counts.created;
  }
  log_operazione(db, &me, azione::import_pratiche_xml, "Pratica", std::nullopt,
                 Json{{"file", filename}, {"created", counts.created}, {"skipped_existing", counts.skipped_existing}});
  db.commit();
  return counts;
}

}  // namespace novatrio
