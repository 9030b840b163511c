// Practices: list, new form, creation, the practice page, update, delete,
// and the person search behind the page's pickers.
#include "app/registry/pratiche.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/registry/routes.h"
#include "app/core/list_chunks.h"
#include "app/registry/attachments.h"
#include "app/core/registry.h"
#include "app/registry/persone.h"
#include "app/registry/import_routes.h"
#include "app/registry/search.h"
#include "app/core/urls.h"
#include "app/core/values.h"
#include "platform/sql/dialect.h"

namespace novatrio {

namespace web = platform::web;
namespace sql = platform::sql;
using platform::Json;

namespace {

// ---- template values -------------------------------------------------------

// Practice id -> value; answers integer and numeric-text keys, as the list
// page looks entries up by the practice's id.
class IdMap final : public jinja::Object {
 public:
  explicit IdMap(std::map<std::int64_t, jinja::Value> entries) : entries_(std::move(entries)) {}

  jinja::Value get_item(const jinja::Value& key) const override {
    if (const jinja::Value* v = find(key)) return *v;
    return jinja::Value::undefined(key.str());
  }
  jinja::Value get_attr(std::string_view name) const override { return get_item(jinja::Value(name)); }
  jinja::Value call_method(std::string_view name, jinja::Positional args, jinja::Keywords kwargs) const override {
    if (name == "get" && !args.empty()) {
      if (const jinja::Value* v = find(args[0])) return *v;
      return args.size() > 1 ? args[1] : jinja::Value();
    }
    if (name == "keys") return jinja::Value(*items());
    if (name == "values") {
      jinja::List l;
      for (const auto& [k, v] : entries_) l.push_back(v);
      return jinja::Value(std::move(l));
    }
    return jinja::Object::call_method(name, args, kwargs);
  }
  std::optional<jinja::List> items() const override {
    jinja::List keys;
    for (const auto& [k, v] : entries_) keys.emplace_back(k);
    return keys;
  }
  std::optional<std::size_t> length() const override { return entries_.size(); }
  bool truthy() const override { return !entries_.empty(); }
  std::string type_name() const override { return "dict"; }

 private:
  const jinja::Value* find(const jinja::Value& key) const {
    std::optional<std::int64_t> id;
    if (key.is_int()) id = key.as_int();
    else if (key.is_string()) id = web::parse_int(key.as_string());
    if (!id) return nullptr;
    auto it = entries_.find(*id);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::map<std::int64_t, jinja::Value> entries_;
};

// A list computed when a template first looks at it. The pickers search
// through the JSON endpoint, so the full people list costs nothing unless a
// template actually walks it.
class LazyList final : public jinja::Object {
 public:
  explicit LazyList(std::function<jinja::List()> make) : make_(std::move(make)) {}
  std::optional<jinja::List> items() const override { return get(); }
  std::optional<std::size_t> length() const override { return get().size(); }
  bool truthy() const override { return !get().empty(); }
  jinja::Value get_item(const jinja::Value& key) const override {
    const jinja::List& l = get();
    if (key.is_int() && key.as_int() >= 0 && static_cast<std::size_t>(key.as_int()) < l.size())
      return l[static_cast<std::size_t>(key.as_int())];
    return jinja::Value::undefined(key.str());
  }
  std::string type_name() const override { return "list"; }

 private:
  const jinja::List& get() const {
    std::call_once(once_, [this] { list_ = make_(); });
    return list_;
  }
  std::function<jinja::List()> make_;
  mutable std::once_flag once_;
  mutable jinja::List list_;
};

// The record plus its two user references resolved.
jinja::Value pratica_value(sql::Session& db, const Pratica& p) {
  auto user = [&db](const std::optional<std::int64_t>& id) -> jinja::Value {
    if (!id) return nullptr;
    auto u = utenti_table().get(db, *id);
    return u ? user_value(*u) : jinja::Value(nullptr);
  };
  return record_value(pratiche_table(), p, {{"responsabile", user(p.responsabile_id)}, {"creato_da", user(p.creato_da_id)}});
}

jinja::Value persone_opts(App& app) {
  App* a = &app;
  return jinja::Value(std::shared_ptr<const jinja::Object>(std::make_shared<LazyList>([a] {
    auto db = a->db->session();
    jinja::List out;
    for (const auto& p : persone_table().select(db, "ORDER BY denominazione, cognome, nome, id"))
      out.push_back(persona_value(p));
    return out;
  })));
}

jinja::Value utenti_opts(sql::Session& db) {
  jinja::List out;
  for (const auto& u : utenti_table().select(db, "ORDER BY cognome, nome, id")) out.push_back(user_value(u));
  return jinja::Value(std::move(out));
}

std::optional<std::string> raw_query(const web::Request& req, std::string_view name) {
  for (const auto& [k, v] : req.query)
    if (k == name) return v;
  return std::nullopt;
}


std::optional<std::int64_t> form_int(const web::Request& req, std::string_view name) {
  auto raw = req.form_value(name);
  return raw ? web::parse_int(*raw) : std::nullopt;
}

// ---- list ----------------------------------------------------------------

// A practice read lazily (only the columns a template reads): the full list
// can hold thousands of rows.
jinja::Value pratica_row(const Pratica& p) { return record_object(pratiche_table(), p); }

// practice id -> [{id, label}] in link creation order, one query for all.
jinja::Value party_map(sql::Session& db, const char* link_table, const sql::List& ids) {
  std::map<std::int64_t, jinja::List> lists;
  auto rows =
      db.query(std::string("SELECT l.pratica_id, pe.id, pe.cognome, pe.nome, pe.denominazione FROM ") + link_table +
                   " l JOIN persone pe ON pe.id = l.persona_id"
                   " WHERE " +
                   sql::in_list("l.pratica_id") + " ORDER BY l.id",
               ids);
  for (const auto& r : rows) {
    Persona p;
    p.id = r.get<std::int64_t>(1);
    p.cognome = r.get<std::optional<std::string>>(2);
    p.nome = r.get<std::optional<std::string>>(3);
    p.denominazione = r.get<std::optional<std::string>>(4);
    lists[r.get<std::int64_t>(0)].push_back(jinja::Map{{"id", p.id}, {"label", label_persona(p)}});
  }
  std::map<std::int64_t, jinja::Value> out;
  for (auto& [id, l] : lists) out.emplace(id, jinja::Value(std::move(l)));
  return jinja::Value(std::shared_ptr<const jinja::Object>(std::make_shared<IdMap>(std::move(out))));
}

// The list's filters as the WHERE clause over practices aliased `pr`.
struct ListFilter {
  std::string where = "WHERE 1 = 1";
  std::vector<sql::Value> args;
};

ListFilter list_filter(const web::Request& req, const Utente& me) {
  ListFilter f;
  if (auto n = req.query_value("numero")) {
    if (auto num = web::parse_int(*n)) {
      f.where += " AND pr.numero = ?";
      f.args.emplace_back(*num);
    }
  }
  for (auto [param, table] : {std::pair{"cliente", "pratica_clienti"}, std::pair{"controparte", "pratica_controparti"}}) {
    if (auto text = req.query_value(param)) add_party_filter(f.where, f.args, table, *text);
  }
  auto stato = req.query_value("stato");
  if (stato == "in_corso") f.where += " AND (" + sql::is_true("pr.in_corso") + " OR pr.in_corso IS NULL)";
  else if (stato == "in_archivio") f.where += " AND " + sql::is_false("pr.in_corso");
  if (req.query_value("view") == "mie") {
    f.where += " AND pr.responsabile_id = ?";
    f.args.emplace_back(me.id);
  }
  return f;
}

// practice id -> its responsible user, for the practices that have one.
jinja::Value responsabili_of(sql::Session& db, const std::vector<Pratica>& pratiche) {
  sql::List user_ids;
  for (const auto& p : pratiche)
    if (p.responsabile_id) user_ids.add(*p.responsabile_id);
  std::map<std::int64_t, jinja::Value> users;
  for (const auto& u : utenti_table().select(db, "WHERE " + sql::in_list("id"), user_ids))
    users.emplace(u.id, user_value(u));
  std::map<std::int64_t, jinja::Value> out;
  for (const auto& p : pratiche)
    if (p.responsabile_id)
      if (auto it = users.find(*p.responsabile_id); it != users.end()) out.emplace(p.id, it->second);
  return jinja::Value(std::shared_ptr<const jinja::Object>(std::make_shared<IdMap>(std::move(out))));
}

// Every matching practice by number; the first chunk with the page, the
// next ones as the user scrolls (the maps hold the chunk's practices only).
web::Response list_page(Ctx& c) {
  auto& req = c.req;
  auto& db = c.db;
  ListFilter filter = list_filter(req, c.me());
  ListChunk chunk = read_list_chunk(req);
  auto total = static_cast<std::size_t>(
      db.query_values("SELECT COUNT(*) FROM pratiche pr " + filter.where, filter.args).front().get<std::int64_t>(0));
  std::vector<sql::Value> args = filter.args;
  args.emplace_back(static_cast<std::int64_t>(chunk.limit));
  args.emplace_back(static_cast<std::int64_t>(std::min<std::size_t>(chunk.offset, INT64_MAX)));
  std::vector<Pratica> pratiche;
  for (const auto& r : db.query_values("SELECT " + pratiche_table().select_list("pr") + " FROM pratiche pr " +
                                           filter.where + " ORDER BY pr.numero LIMIT ? OFFSET ?",
                                       args))
    pratiche.push_back(pratiche_table().from_row(r));

  sql::List ids;
  jinja::List list;
  list.reserve(pratiche.size());
  for (const auto& p : pratiche) {
    ids.add(p.id);
    list.push_back(pratica_row(p));
  }
  jinja::Map ctx{
      {"pratiche", jinja::Value(std::move(list))},
      {"total", static_cast<std::int64_t>(total)},
      {"da", static_cast<std::int64_t>(chunk.offset)},
      {"next_url", next_chunk_url(req, chunk, total)},
      {"clienti_map", party_map(db, "pratica_clienti", ids)},
      {"controparti_map", party_map(db, "pratica_controparti", ids)},
      {"responsabili_map", responsabili_of(db, pratiche)},
      {"f_numero", value_or_none(raw_query(req, "numero"))},
      {"f_cliente", value_or_none(raw_query(req, "cliente"))},
      {"f_controparte", value_or_none(raw_query(req, "controparte"))},
      {"f_stato", value_or_none(raw_query(req, "stato"))},
      {"f_view", value_or_none(raw_query(req, "view"))},
  };
  return c.page(chunk.rows_only ? "_pratiche_righe.html" : "pratiche_list.html", std::move(ctx));
}

// ---- form and page ---------------------------------------------------------

// The new-practice form; `numero` / `responsabile_id` are what the
// placeholder shows (the suggestion and the signed-in user at first).
web::Response new_form(Ctx& c, std::int64_t numero, std::optional<std::int64_t> responsabile_id,
                       const std::vector<std::string>& errors, int status) {
  jinja::List errs(errors.begin(), errors.end());
  jinja::Map ctx{
      {"mode", "create"},
      {"suggested", next_pratica_numero(c.db)},
      {"pratica", jinja::Map{{"id", nullptr}, {"numero", numero}, {"responsabile_id", value_or_none(responsabile_id)}}},
      {"persone_opts", persone_opts(c.app)},
      {"utenti_opts", utenti_opts(c.db)},
      {"clienti_blocks", jinja::List{}},
      {"controparti_blocks", jinja::List{}},
      {"giudici_rows", jinja::List{}},
      {"ctu_rows", jinja::List{}},
      {"docs", nullptr},
  };
  for (const auto& section : c.app.pratica_page_sections) section(c.db, c.req, std::nullopt, ctx);
  // Every refusal of the new form is about the number.
  if (!errors.empty()) {
    ctx.set("errors", jinja::Value(std::move(errs)));
    ctx.set("field_errors", jinja::Map{{"numero", errors.front()}});
  }
  return c.page("pratiche_form.html", std::move(ctx), status);
}

web::Response show_new_form(Ctx& c) { return new_form(c, next_pratica_numero(c.db), c.me().id, {}, 200); }

web::Response practice_page(Ctx& c) {
  auto& db = c.db;
  std::int64_t prid = c.req.path_int("prid");
  auto p = pratiche_table().get(db, prid);
  if (!p) throw web::HttpError::not_found();
  jinja::Map ctx{
      {"mode", "edit"},
      {"pratica", pratica_value(db, *p)},
      {"suggested", nullptr},
      {"persone_opts", persone_opts(c.app)},
      {"utenti_opts", utenti_opts(db)},
      {"clienti_blocks", party_blocks(db, prid, PartySide::clienti)},
      {"controparti_blocks", party_blocks(db, prid, PartySide::controparti)},
      {"giudici_rows", judge_rows(db, prid)},
      {"ctu_rows", expert_rows(db, prid)},
      {"docs", documents_context(c.app, DocOwner::pratica, prid, c.req.query_value("docs_page"))},
  };
  for (const auto& section : c.app.pratica_page_sections) section(db, c.req, prid, ctx);
  return c.page("pratiche_form.html", std::move(ctx));
}

web::Response create(Ctx& c) {
  std::optional<std::int64_t> numero = c.req.integer("numero");
  std::optional<std::int64_t> posted_resp = form_int(c.req, "responsabile_id");
  Pratica p;
  p.responsabile_id = posted_resp;
  if (auto refused = create_pratica(c.app, c.db, c.me(), p, numero)) {
    if (c.db.in_transaction()) c.db.rollback();
    return new_form(c, numero.value_or(next_pratica_numero(c.db)), posted_resp, {*refused}, 400);
  }
  return web::Response::redirect(urls::pratica(p.id, "?created=1"), 303);
}

web::Response create_from_persona(Ctx& c) {
  std::int64_t pid = c.req.path_int("pid");
  if (!persone_table().get(c.db, pid)) throw web::HttpError::not_found();
  Pratica p = create_pratica_for_cliente(c.app, c.db, c.me(), pid);
  return web::Response::redirect(urls::pratica(p.id, "?from_persona=" + std::to_string(pid)), 303);
}

web::Response update(Ctx& c) {
  std::int64_t prid = c.req.path_int("prid");
  c.db.begin_write();
  auto p = pratiche_table().get(c.db, prid);
  if (!p) throw web::HttpError::not_found();
  auto numero = c.req.integer("numero");
  if (!numero) return web::Response::redirect(urls::pratica(prid, "?err=numero"), 303);
  p->numero = *numero;
  p->in_corso = c.req.form_value("in_corso").has_value();
  p->responsabile_id = form_int(c.req, "responsabile_id");
  switch (update_pratica(c.db, c.me(), *p)) {
    case UpdateOutcome::saved: return web::Response::redirect(urls::pratica(prid, "?updated=1"), 303);
    case UpdateOutcome::bad_numero: return web::Response::redirect(urls::pratica(prid, "?err=numero"), 303);
    case UpdateOutcome::duplicate: return web::Response::redirect(urls::pratica(prid, "?err=dup"), 303);
    case UpdateOutcome::no_responsabile: break;
  }
  return web::Response::redirect(urls::pratica(prid, "?err=responsabile"), 303);
}

web::Response remove(Ctx& c) {
  std::int64_t prid = c.req.path_int("prid");
  auto p = pratiche_table().get(c.db, prid);
  auto res = web::Response::redirect("/pratiche", 303);
  if (p && delete_pratica(c.db, c.me(), prid)) {
    run_pratica_deleted_hooks(c.app, prid);
    set_flash(res, "Pratica n. " + std::to_string(p->numero) + " eliminata.");
  }
  return res;
}

// ---- person search for the pickers -------------------------------------------

web::Response search_people(Ctx& c) {
  return web::Response::json(search_people_picker(c.db, c.req.query_value("q").value_or("")));
}

}  // namespace

jinja::Value persona_value(const Persona& p) {
  return record_value(persone_table(), p, {{"label", label_persona(p)}});
}

void mount_pratiche(Routes& r) {
  const std::vector<web::Input> numero = {web::form("numero", web::Kind::Int).labelled("Numero")};
  r.get("/pratiche", list_page);
  r.get("/pratiche/api/persone", search_people);
  r.get("/pratiche/new", show_new_form);
  r.post("/pratiche/new", numero, create);
  r.post("/pratiche/create_from_persona/{pid:int}", create_from_persona);
  r.get("/pratiche/{prid:int}/edit", practice_page);
  r.post("/pratiche/{prid:int}/edit", numero, update);
  r.post("/pratiche/{prid:int}/delete", remove);
  r.get("/pratiche/import_xml", import_routes::pratiche_page);
  r.post("/pratiche/import_xml", import_routes::pratiche).runs_long().max_body(import_routes::kUploadLimit);
  mount_pratiche_parti(r);
}

}  // namespace novatrio
