// Parties of a practice: clients and counterparties with their lawyers and
// consultants, judges, court experts, and the court data.
#include <map>

#include "app/app.h"
#include "app/handler.h"
#include "app/pratiche.h"
#include "app/registry.h"
#include "app/urls.h"
#include "app/values.h"
#include "app/services/fee_calc.h"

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

void mount_party_side(Routes& r, const std::string& base, PartySide which) {
  const Side& side = side_of(which);

  r.post("/pratiche/{prid:int}/" + base + "/add", {web::form("persona_id", web::Kind::Int, web::required).labelled("Persona")},
              [&side](Ctx& c) {
                auto& req = c.req;
                auto& db = c.db;
                std::int64_t prid = req.path_int("prid"), pid = *req.integer("persona_id");
                db.begin();
                require_row(db, "pratiche", prid);
                require_row(db, "persone", pid);
                if (!side.links.select_one(db, "WHERE pratica_id = ? AND persona_id = ?", prid, pid)) {
                  PraticaPersona link{0, prid, pid};
                  insert_checked([&] { side.links.insert(db, link); });
                }
                db.commit();
                return web::Response::redirect(urls::pratica(prid, side.fragment), 303);
              });

  r.post("/pratiche/{prid:int}/" + base + "/{persona_id:int}/delete", [&side](Ctx& c) {
    auto& req = c.req;
    auto& db = c.db;
    std::int64_t prid = req.path_int("prid");
    // Its professionals go with it (ON DELETE CASCADE).
    db.exec("DELETE FROM " + side.links.name() + " WHERE pratica_id = ? AND persona_id = ?", prid,
            req.path_int("persona_id"));
    db.commit();
    return web::Response::redirect(urls::pratica(prid, side.fragment), 303);
  });

  r.post("/pratiche/{prid:int}/" + base + "/{lid:int}/prof/add",
              {web::form("professionista_id", web::Kind::Int, web::required).labelled("Professionista"), web::form("ruolo")},
              [&side](Ctx& c) {
                auto& req = c.req;
                auto& db = c.db;
                std::int64_t prid = req.path_int("prid"), lid = req.path_int("lid");
                std::int64_t prof = *req.integer("professionista_id");
                db.begin();
                require_row(db, "pratiche", prid);
                std::string ruolo = req.text("ruolo").value_or("");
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
              });

  r.post("/pratiche/{prid:int}/" + base + "/prof/{pcprof_id:int}/delete", [&side](Ctx& c) {
    auto& req = c.req;
    auto& db = c.db;
    side.profs.remove(db, req.path_int("pcprof_id"));
    db.commit();
    return web::Response::redirect(urls::pratica(req.path_int("prid"), side.fragment), 303);
  });
}

void mount_role(Routes& r, const std::string& base, const sql::Table<PraticaRuolo>& table) {
  r.post("/pratiche/{prid:int}/" + base + "/add", {web::form("persona_id", web::Kind::Int, web::required).labelled("Persona")},
              [&table](Ctx& c) {
                auto& req = c.req;
                auto& db = c.db;
                std::int64_t prid = req.path_int("prid"), pid = *req.integer("persona_id");
                // No unique index here: the immediate transaction keeps check and insert together.
                db.begin();
                require_row(db, "pratiche", prid);
                require_row(db, "persone", pid);
                if (!table.select_one(db, "WHERE pratica_id = ? AND persona_id = ?", prid, pid)) {
                  PraticaRuolo link{0, prid, pid, std::nullopt};
                  insert_checked([&] { table.insert(db, link); });
                }
                db.commit();
                return web::Response::redirect(urls::pratica(prid, "#giudiziale"), 303);
              });

  r.post("/pratiche/{prid:int}/" + base + "/{persona_id:int}/delete", [&table](Ctx& c) {
    auto& req = c.req;
    auto& db = c.db;
    std::int64_t prid = req.path_int("prid");
    db.exec("DELETE FROM " + table.name() + " WHERE pratica_id = ? AND persona_id = ?", prid, req.path_int("persona_id"));
    db.commit();
    return web::Response::redirect(urls::pratica(prid, "#giudiziale"), 303);
  });
}

std::optional<std::int64_t> whole_number(const web::Request& req, std::string_view name) {
  auto raw = req.form_value(name);
  return raw ? web::parse_int(trim(*raw)) : std::nullopt;
}

// The value of the lawsuit in whole euros, typed the Italian way ("25.000");
// one that cannot be read or stored refuses the post before anything is written.
std::optional<std::int64_t> case_value(const web::Request& req) {
  auto t = fee_calc::read_typed(req.form_value("valore_causa"), "Valore (€)", Colonna::importo, true);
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

void mount_pratiche_parti(Routes& r) {
  mount_party_side(r, "clienti", PartySide::clienti);
  mount_party_side(r, "controparti", PartySide::controparti);
  mount_role(r, "giudici", pratica_giudici_table());
  mount_role(r, "ctu", pratica_ctu_table());

  r.post("/pratiche/{prid:int}/giudiziale/update", [](Ctx& c) {
    auto& req = c.req;
    auto& db = c.db;
    std::int64_t prid = req.path_int("prid");
    db.begin();
    auto p = pratiche_table().get(db, prid);
    if (!p) throw web::HttpError::not_found();
    std::string curia = trim(req.form_value("curia").value_or(""));
    p->curia = curia.empty() ? std::nullopt : std::optional<std::string>(curia);
    p->valore_causa = case_value(req);
    p->rg_numero = whole_number(req, "rg_numero");
    p->rg_anno = whole_number(req, "rg_anno");
    pratiche_table().update(db, *p);
    db.commit();
    log_operazione(db, &c.me(), azione::modifica_pratica_giudiziale, "Pratica", prid,
                   Json{{"curia", p->curia ? Json(*p->curia) : Json(nullptr)},
                        {"valore_causa", json_or_null(p->valore_causa)},
                        {"rg_numero", json_or_null(p->rg_numero)},
                        {"rg_anno", json_or_null(p->rg_anno)}});
    db.commit();
    return web::Response::redirect(urls::pratica(prid, "?giudiziale=ok"), 303);
  });
}

}  // namespace novatrio
