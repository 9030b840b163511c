#include "app/registry/import_pratiche.h"

#include <set>
#include <unordered_map>
#include <vector>

#include "app/core/bulk_write.h"
#include "app/registry/import_xml.h"
#include "app/core/decimal_columns.h"
#include "app/registry/models_registry.h"
#include "app/registry/pratiche.h"
#include "app/core/registry.h"
#include "app/core/values.h"
#include "platform/sql/dialect.h"
#include "platform/web/router.h"

namespace novatrio {

namespace sql = platform::sql;
using platform::Json;
using platform::money::Decimal;
using xml_import::child_text;

namespace {

// Names resolve to the same person throughout one import: its lookups read
// one snapshot, and an export names its regular clients many times.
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

// The names the `person` children of `group` give (in their `nome`).
std::vector<std::string> party_names(pugi::xml_node group, const char* person) {
  std::vector<std::string> out;
  for (pugi::xml_node entry : group.children(person)) out.push_back(child_text(entry, "nome"));
  return out;
}

// A practice of the file: the number read and checked, the parties by name.
struct FilePratica {
  Pratica pratica;
  std::vector<std::string> clienti, controparti;
};

// What is written: the new practices with the people each links, each
// person once per side; names that find nobody are dropped.
struct PratichePlan {
  struct Entry {
    const FilePratica* source;
    std::vector<std::int64_t> clienti, controparti;
  };
  std::vector<Entry> create;
  std::vector<std::int64_t> numeri, people;  // the numbers used, the people linked (each once)
  std::int64_t last_persona = 0;             // the newest person the names were looked up among
  PraticheImport counts;
};

std::vector<std::int64_t> find_parties(PersonLookup& lookup, const std::vector<std::string>& names,
                                       std::set<std::int64_t>& everyone) {
  std::vector<std::int64_t> ids;
  std::set<std::int64_t> linked;
  for (const auto& name : names)
    if (auto id = lookup.find(name); id && linked.insert(*id).second) {
      ids.push_back(*id);
      everyone.insert(*id);
    }
  return ids;
}

PratichePlan resolve(sql::Session& db, const std::vector<FilePratica>& file, Progress& progress) {
  progress.step("Controllo dei dati", file.size(), "pratiche");
  PratichePlan plan;
  plan.last_persona = db.scalar<std::optional<std::int64_t>>("SELECT MAX(id) FROM persone").value_or(0);
  PersonLookup people(db);
  std::set<std::int64_t> numeri, everyone;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (i % 256 == 0) progress.advance(i);
    const FilePratica& f = file[i];
    // A number used before, in the archive or earlier in the file.
    const std::int64_t numero = f.pratica.numero;
    if (numeri.contains(numero) ||
        db.scalar<std::optional<std::int64_t>>("SELECT id FROM pratiche WHERE numero = ?", numero)) {
      ++plan.counts.skipped_existing;
      continue;
    }
    numeri.insert(numero);
    plan.numeri.push_back(numero);
    plan.create.push_back({&f, find_parties(people, f.clienti, everyone), find_parties(people, f.controparti, everyone)});
  }
  progress.advance(file.size());
  plan.people.assign(everyone.begin(), everyone.end());
  plan.counts.created = static_cast<std::int64_t>(plan.create.size());
  return plan;
}

// Nobody took one of the numbers meanwhile, every person linked is still
// there, and no person came in who might answer to one of the names.
bool still_holds(sql::Session& db, const PratichePlan& plan) {
  return !db.scalar<bool>("SELECT EXISTS (SELECT 1 FROM persone WHERE id > ?)", plan.last_persona) &&
         !db.scalar<bool>("SELECT EXISTS (SELECT 1 FROM pratiche WHERE " + sql::in_list("numero") + ")",
                          sql::List(plan.numeri)) &&
         db.scalar<std::int64_t>("SELECT COUNT(*) FROM persone WHERE " + sql::in_list("id"), sql::List(plan.people)) ==
             static_cast<std::int64_t>(plan.people.size());
}

// The links of one side, to the practices by their numbers (`ids`).
std::vector<PraticaPersona> links_of(const PratichePlan& plan, const std::unordered_map<std::int64_t, std::int64_t>& ids,
                                     std::vector<std::int64_t> PratichePlan::Entry::*side) {
  std::vector<PraticaPersona> out;
  for (const auto& entry : plan.create)
    for (std::int64_t persona : entry.*side) {
      PraticaPersona& l = out.emplace_back();
      l.pratica_id = ids.at(entry.source->pratica.numero);
      l.persona_id = persona;
    }
  return out;
}

void write(sql::Session& db, const PratichePlan& plan, Progress& progress) {
  std::vector<const Pratica*> pratiche;
  for (const auto& entry : plan.create) pratiche.push_back(&entry.source->pratica);
  progress.step("Scrittura nel database", pratiche.size(), "pratiche");
  std::uint64_t done = 0;
  insert_rows(db, pratiche_table(), pratiche, progress, done);
  // The new practices' ids, by the numbers that are theirs alone.
  std::unordered_map<std::int64_t, std::int64_t> ids;
  for (const auto& r : db.query("SELECT numero, id FROM pratiche WHERE " + sql::in_list("numero"), sql::List(plan.numeri)))
    ids.emplace(r.get<std::int64_t>(0), r.get<std::int64_t>(1));
  std::uint64_t links = 0;
  insert_rows(db, pratica_clienti_table(), links_of(plan, ids, &PratichePlan::Entry::clienti), no_progress(), links);
  insert_rows(db, pratica_controparti_table(), links_of(plan, ids, &PratichePlan::Entry::controparti), no_progress(),
              links);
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
  progress.step("Lettura del file", bytes.size(), "byte");
  pugi::xml_document doc;
  xml_import::load(doc, bytes, xml_import::Encoding::declared);
  std::vector<FilePratica> file;
  for (pugi::xml_node e : doc.document_element().children("pratica")) {
    // A number that is not a whole one, or outside the practice numbers, is
    // passed over uncounted.
    auto numero = platform::web::parse_int(child_text(e, "numero"));
    if (!numero || !numero_pratica_valid(*numero)) continue;
    file.push_back({read_pratica(e, *numero, me), party_names(e.child("clienti"), "cliente"),
                    party_names(e.child("controparti"), "controparte")});
  }
  progress.advance(bytes.size());
  auto write_all = [&](sql::Session& s, const PratichePlan& plan) {
    write(s, plan, progress);
    log_operazione(s, &me, azione::import_pratiche_xml, "Pratica", std::nullopt,
                   Json{{"file", filename},
                        {"created", plan.counts.created},
                        {"skipped_existing", plan.counts.skipped_existing}});
  };
  return resolve_then_write(
             db, [&](sql::Session& s) { return resolve(s, file, progress); }, still_holds, write_all)
      .counts;
}

}  // namespace novatrio
