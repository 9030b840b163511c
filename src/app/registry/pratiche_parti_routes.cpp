// Parties of a practice: clients and counterparties with their lawyers and
// consultants, judges, court experts, and the court data.
#include <map>

#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/registry/pratiche.h"
#include "app/core/registry.h"
#include "app/core/urls.h"
#include "app/core/values.h"
#include "app/core/decimal_columns.h"

namespace novatrio {

namespace web = platform::web;
namespace sql = platform::sql;
using platform::Json;

namespace {

struct Side {
  const sql::Table<PraticaPersona>& links;
  const sql::Table<PraticaProf>& profs;
  const char* prof_link_column;  // pratica_cliente_id / pratica_controparte_id
  const char* fragment;          // #clienti / #controparti
  const char* link_error;        // err=pcid / err=ppid
};

const Side& side_of(PartySide s) {
  static const Side clienti{pratica_clienti_table(), pratica_clienti_prof_table(), "pratica_cliente_id", "#clienti",
                            "?err=pcid#clienti"};
  static const Side controparti{pratica_controparti_table(), pratica_controparti_prof_table(),
                                "pratica_controparte_id", "#controparti", "?err=ppid#controparti"};
  return s == PartySide::clienti ? clienti : controparti;
}

// The persone columns of a joined row (selected as pe.*) as a person value.
jinja::Value joined_person(const sql::Row& r) {
  if (sql::is_null(r.value("id"))) return nullptr;
  return persona_value(persone_table().from_row(r));
}

const char* const kByName = " ORDER BY pe.cognome, pe.nome, pe.denominazione, l.id";

jinja::List role_rows(sql::Session& db, const sql::Table<PraticaRuolo>& table, std::int64_t pratica_id) {
  jinja::List out;
  for (const auto& r : db.query("SELECT l.id AS l_id, l.persona_id AS l_persona_id, l.ruolo AS l_ruolo, pe.* FROM " +
                                    table.name() + " l JOIN persone pe ON pe.id = l.persona_id WHERE l.pratica_id = ?" +
                                    kByName,
                                pratica_id)) {
    PraticaRuolo link;
    link.id = r.get<std::int64_t>("l_id");
    link.pratica_id = pratica_id;
    link.persona_id = r.get<std::int64_t>("l_persona_id");
    link.ruolo = r.get<std::optional<std::string>>("l_ruolo");
    out.push_back(jinja::Value::tuple({record_value(table, link), joined_person(r)}));
  }
  return out;
}

// An add naming a practice or a person that does not exist is a 404, not a
// refused foreign key.
void require_row(sql::Session& db, const char* table, std::int64_t id) {
  if (!db.scalar<std::optional<std::int64_t>>(std::string("SELECT id FROM ") + table + " WHERE id = ?", id))
    throw web::HttpError::not_found();
}

// Runs an insert that the checks before it made valid; a foreign key that
// vanished meanwhile still answers 404.
template <class F>
void insert_checked(F&& insert) {
  try {
    insert();
  } catch (const sql::Error& e) {
    if (e.is_foreign_key()) throw web::HttpError::not_found();
    if (!e.is_unique()) throw;  // added meanwhile by another request: nothing to do
  }
}

// Links a person to the practice through `table` unless already linked; the
// immediate transaction keeps the check and the insert together (the role
// tables have no unique index).
template <class Link>
web::Response add_person_link(Ctx& c, const sql::Table<Link>& table, Link link, const std::string& back) {
  auto& db = c.db;
  db.begin_write();
  require_row(db, "pratiche", link.pratica_id);
  require_row(db, "persone", link.persona_id);
  if (!table.select_one(db, "WHERE pratica_id = ? AND persona_id = ?", link.pratica_id, link.persona_id))
    insert_checked([&] { table.insert(db, link); });
  db.commit();
  return web::Response::redirect(urls::pratica(link.pratica_id, back), 303);
}

// Unlinks the person (a client's professionals go with it: ON DELETE CASCADE).
web::Response remove_person_link(Ctx& c, const sql::TableBase& table, const std::string& back) {
  std::int64_t prid = c.req.path_int("prid");
  c.db.exec("DELETE FROM " + table.name() + " WHERE pratica_id = ? AND persona_id = ?", prid,
            c.req.path_int("persona_id"));
  c.db.commit();
  return web::Response::redirect(urls::pratica(prid, back), 303);
}

web::Response add_party(Ctx& c, const Side& side) {
  return add_person_link(c, side.links, PraticaPersona{0, c.req.path_int("prid"), *c.req.integer("persona_id")},
                         side.fragment);
}

web::Response add_professional(Ctx& c, const Side& side) {
  auto& db = c.db;
  std::int64_t prid = c.req.path_int("prid"), lid = c.req.path_int("lid");
  std::int64_t prof = *c.req.integer("professionista_id");
  db.begin_write();
  require_row(db, "pratiche", prid);
  std::string ruolo = c.req.text("ruolo").value_or("");
  if (ruolo != "avvocato" && ruolo != "consulente")
    return web::Response::redirect(urls::pratica(prid, std::string("?err=ruolo") + side.fragment), 303);
  auto link = side.links.get(db, lid);
  if (!link || link->pratica_id != prid) return web::Response::redirect(urls::pratica(prid, side.link_error), 303);
  require_row(db, "persone", prof);
  std::string where = std::string("WHERE ") + side.prof_link_column + " = ? AND professionista_id = ? AND ruolo = ?";
  if (!side.profs.select_one(db, where, lid, prof, ruolo)) {
    PraticaProf row{0, lid, prof, ruolo};
    insert_checked([&] { side.profs.insert(db, row); });
  }
  db.commit();
  return web::Response::redirect(urls::pratica(prid, side.fragment), 303);
}

web::Response remove_professional(Ctx& c, const Side& side) {
  side.profs.remove(c.db, c.req.path_int("pcprof_id"));
  c.db.commit();
  return web::Response::redirect(urls::pratica(c.req.path_int("prid"), side.fragment), 303);
}

web::Response add_role(Ctx& c, const sql::Table<PraticaRuolo>& table) {
  return add_person_link(
      c, table, PraticaRuolo{0, c.req.path_int("prid"), *c.req.integer("persona_id"), std::nullopt}, "#giudiziale");
}

void mount_party_side(Routes& r, const std::string& base, PartySide which) {
  const Side& side = side_of(which);
  const std::string at = "/pratiche/{prid:int}/" + base;
  r.post(at + "/add", {web::form("persona_id", web::Kind::Int, web::required).labelled("Persona")},
         [&side](Ctx& c) { return add_party(c, side); });
  r.post(at + "/{persona_id:int}/delete", [&side](Ctx& c) { return remove_person_link(c, side.links, side.fragment); });
  r.post(at + "/{lid:int}/prof/add",
         {web::form("professionista_id", web::Kind::Int, web::required).labelled("Professionista"), web::form("ruolo")},
         [&side](Ctx& c) { return add_professional(c, side); });
  r.post(at + "/prof/{pcprof_id:int}/delete", [&side](Ctx& c) { return remove_professional(c, side); });
}

void mount_role(Routes& r, const std::string& base, const sql::Table<PraticaRuolo>& table) {
  const std::string at = "/pratiche/{prid:int}/" + base;
  r.post(at + "/add", {web::form("persona_id", web::Kind::Int, web::required).labelled("Persona")},
         [&table](Ctx& c) { return add_role(c, table); });
  r.post(at + "/{persona_id:int}/delete", [&table](Ctx& c) { return remove_person_link(c, table, "#giudiziale"); });
}

std::optional<std::int64_t> whole_number(const web::Request& req, std::string_view name) {
  auto raw = req.form_value(name);
  return raw ? web::parse_int(trim(*raw)) : std::nullopt;
}

// The value of the lawsuit in whole euros, typed the Italian way ("25.000");
// one that cannot be read or stored refuses the post before anything is written.
std::optional<std::int64_t> case_value(const web::Request& req) {
  auto t = read_typed(req.form_value("valore_causa"), "Valore (€)", Colonna::importo, true);
  if (t.error) throw web::HttpError(400, *t.error);
  if (!t.value) return std::nullopt;
  return web::parse_int(t.value->to_fixed(0));
}


}  // namespace

jinja::List party_blocks(sql::Session& db, std::int64_t pratica_id, PartySide which) {
  const Side& side = side_of(which);
  // Links (LEFT JOIN: a link keeps its block even without its person), then
  // every professional of the practice's links in one query.
  std::vector<std::pair<PraticaPersona, jinja::Value>> links;
  for (const auto& r : db.query("SELECT l.id AS l_id, l.persona_id AS l_persona_id, pe.* FROM " + side.links.name() +
                                    " l LEFT JOIN persone pe ON pe.id = l.persona_id WHERE l.pratica_id = ? ORDER BY l.id",
                                pratica_id))
    links.emplace_back(PraticaPersona{r.get<std::int64_t>("l_id"), pratica_id, r.get<std::int64_t>("l_persona_id")},
                       joined_person(r));
  std::map<std::int64_t, jinja::List> profs;
  if (!links.empty()) {
    std::string sql = std::string("SELECT l.id AS l_id, l.") + side.prof_link_column + " AS l_link, l.ruolo AS l_ruolo, pe.* FROM " +
                      side.profs.name() + " l JOIN persone pe ON pe.id = l.professionista_id WHERE l." +
                      side.prof_link_column + " IN (SELECT id FROM " + side.links.name() + " WHERE pratica_id = ?)" + kByName;
    for (const auto& r : db.query(sql, pratica_id)) {
      PraticaProf p{r.get<std::int64_t>("l_id"), r.get<std::int64_t>("l_link"), r.get<std::int64_t>("id"),
                    r.get<std::string>("l_ruolo")};
      profs[p.link_id].push_back(jinja::Value::tuple({record_value(side.profs, p), joined_person(r)}));
    }
  }
  jinja::List out;
  for (auto& [link, person] : links) {
    auto it = profs.find(link.id);
    out.push_back(jinja::Map{{"link", record_value(side.links, link)},
                             {"persona", person},
                             {"prof_rows", it == profs.end() ? jinja::Value(jinja::List{}) : jinja::Value(std::move(it->second))}});
  }
  return out;
}

jinja::List judge_rows(sql::Session& db, std::int64_t pratica_id) { return role_rows(db, pratica_giudici_table(), pratica_id); }
jinja::List expert_rows(sql::Session& db, std::int64_t pratica_id) { return role_rows(db, pratica_ctu_table(), pratica_id); }

namespace {

// The court data of the practice page's "giudiziale" section.
web::Response update_court_data(Ctx& c) {
  auto& req = c.req;
  auto& db = c.db;
  std::int64_t prid = req.path_int("prid");
  db.begin_write();
  auto p = pratiche_table().get(db, prid);
  if (!p) throw web::HttpError::not_found();
  p->curia = non_empty(trim(req.form_value("curia").value_or("")));
  p->valore_causa = case_value(req);
  p->rg_numero = whole_number(req, "rg_numero");
  p->rg_anno = whole_number(req, "rg_anno");
  pratiche_table().update(db, *p);
  db.commit();
  log_operazione(db, &c.me(), azione::modifica_pratica_giudiziale, "Pratica", prid,
                 Json{{"curia", json_or_null(p->curia)},
                      {"valore_causa", json_or_null(p->valore_causa)},
                      {"rg_numero", json_or_null(p->rg_numero)},
                      {"rg_anno", json_or_null(p->rg_anno)}});
  db.commit();
  return web::Response::redirect(urls::pratica(prid, "?giudiziale=ok"), 303);
}

}  // namespace

void mount_pratiche_parti(Routes& r) {
  mount_party_side(r, "clienti", PartySide::clienti);
  mount_party_side(r, "controparti", PartySide::controparti);
  mount_role(r, "giudici", pratica_giudici_table());
  mount_role(r, "ctu", pratica_ctu_table());

  r.post("/pratiche/{prid:int}/giudiziale/update", update_court_data);
}

}  // namespace novatrio
