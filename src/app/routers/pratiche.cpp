// Practices: list, new form, creation, the practice page, update, delete,
// and the person search behind the page's pickers.
#include "app/pratiche.h"

#include <map>
#include <mutex>

#include "app/app.h"
#include "app/contabilita_documenti.h"
#include "app/auth.h"
#include "app/documents.h"
#include "app/registry.h"
#include "app/search.h"

namespace novatrio {

namespace web = platform::web;
namespace sql = platform::sql;
using platform::Json;

// ---- numbering and name lookup -------------------------------------------

std::int64_t next_pratica_numero(sql::Session& db) {
  // MAX over an empty table still returns one row holding NULL, hence the optional: the first
  // practice gets 1, and with 41 as the highest number the next is 42. Gaps below the maximum are
  // not refilled.
  return db.scalar<std::optional<std::int64_t>>("SELECT MAX(numero) FROM pratiche").value_or(0) + 1;
}

// Fills p.numero and stores p. Each attempt opens and commits its own transaction, so the caller
// must not already be inside one, and on return the row is permanent whatever the caller does
// next.
void insert_with_next_numero(sql::Session& db, Pratica& p) {
  // BEGIN IMMEDIATE makes the read and the insert one step for writers of
  // this file; the retry covers a writer that read its number outside one.
  for (int attempt = 0;; ++attempt) {
    db.begin();
    p.numero = next_pratica_numero(db);
    try {
      pratiche_table().insert(db, p);
      db.commit();
      return;
    } catch (const sql::Error& e) {
      // The failed transaction has to end here, because the next attempt starts with a new begin
      // and must read MAX again to see the number that got in first.
      db.rollback();
      // Clears any id left by the failed insert, so the retry starts from an unsaved record.
      p.id = 0;
      // Only a unique violation is worth another try. attempt starts at 0, so the 21st collision
      // in a row is rethrown, and any other error leaves at once.
      if (!e.is_unique() || attempt >= 20) throw;
    }
  }
}

// Tries three lookups from strictest to loosest: the exact denominazione, then cognome plus nome,
// then a LIKE match. Among several matches the lowest id wins, so the same text gives the same
// person while the data is unchanged. A missing or blank name gives nullopt without a query.
std::optional<Persona> find_persona_by_nome(sql::Session& db, const std::optional<std::string>& name) {
  std::string n = trim(name.value_or(""));
  if (n.empty()) return std::nullopt;
  const auto& t = persone_table();
  if (auto p = t.select_one(db, "WHERE denominazione = ? ORDER BY id LIMIT 1", n)) return p;
  // Splits at the first space only: "A B C" is tried as cognome "A" and nome "B C". A surname of
  // two words is therefore cut in the wrong place here and has to be caught by the exact match
  // above or the LIKE below.
  if (auto space = n.find(' '); space != std::string::npos) {
    std::string cognome = trim(n.substr(0, space)), nome = trim(n.substr(space + 1));
    if (!cognome.empty() && !nome.empty())
      if (auto p = t.select_one(db, "WHERE cognome = ? AND nome = ? ORDER BY id LIMIT 1", cognome, nome)) return p;
  }
  // The C++ literal '\\' reaches SQL as one backslash, the character declared as the escape;
  // like_pattern has to escape wildcards with that same character.
  return t.select_one(db, "WHERE denominazione LIKE ? ESCAPE '\\' ORDER BY id LIMIT 1", like_pattern(n));
}

namespace {

// ---- template values -------------------------------------------------------

// Practice id -> value; answers integer and numeric-text keys, as the list
// page looks entries up by the practice's id.
class IdMap final : public jinja::Object {
 public:
  explicit IdMap(std::map<std::int64_t, jinja::Value> entries) : entries_(std::move(entries)) {}

  // An unknown id gives an undefined value instead of an exception, so a template can test for a
  // practice that has no entry.
  jinja::Value get_item(const jinja::Value& key) const override {
    if (const jinja::Value* v = find(key)) return *v;
    return jinja::Value::undefined(key.str());
  }
  // Attribute access goes through the same lookup, so the name is read as numeric text: "12" finds
  // practice 12, while a word finds nothing.
  jinja::Value get_attr(std::string_view name) const override { return get_item(jinja::Value(name)); }
  jinja::Value call_method(std::string_view name, jinja::Positional args, jinja::Keywords kwargs) const override {
    // Follows the dict method: a missing id returns the second argument if there is one, otherwise
    // a default Value.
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
  // Iterating yields the keys, as with a Python dict, in ascending id order because entries_ is a
  // std::map. The keys method above reuses this list.
  std::optional<jinja::List> items() const override {
    jinja::List keys;
    for (const auto& [k, v] : entries_) keys.emplace_back(k);
    return keys;
  }
  std::optional<std::size_t> length() const override { return entries_.size(); }
  bool truthy() const override { return !entries_.empty(); }
  std::string type_name() const override { return "dict"; }

 private:
  // Shared lookup behind get_item, get_attr and get: 12 and "12" reach the same entry, and a key
  // of another type or text that does not parse gives null. The pointer refers into entries_, so
  // it is valid only while this object lives.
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
  // make is stored, not run, so whatever it captures must still be alive when the template first
  // touches the list.
  explicit LazyList(std::function<jinja::List()> make) : make_(std::move(make)) {}
  std::optional<jinja::List> items() const override { return get(); }
  // Asking for the length or the truth value builds the whole list too, so even a plain "if" in a
  // template triggers the work.
  std::optional<std::size_t> length() const override { return get().size(); }
  bool truthy() const override { return !get().empty(); }
  // Only indexes from 0 up to the size are answered; negative ones give undefined and do not count
  // from the end.
  jinja::Value get_item(const jinja::Value& key) const override {
    const jinja::List& l = get();
    if (key.is_int() && key.as_int() >= 0 && static_cast<std::size_t>(key.as_int()) < l.size())
      return l[static_cast<std::size_t>(key.as_int())];
    return jinja::Value::undefined(key.str());
  }
  std::string type_name() const override { return "list"; }

 private:
  // call_once makes concurrent first readers wait for one build. If make_ throws, the flag stays
  // unset and the next access tries again.
  const jinja::List& get() const {
    std::call_once(once_, [this] { list_ = make_(); });
    return list_;
  }
  std::function<jinja::List()> make_;
  // Mutable because the list is filled from const accessors on first use.
  mutable std::once_flag once_;
  mutable jinja::List list_;
};

jinja::Value user_value(const Utente& u) { return record_value(utenti_table(), u); }

// The record plus its two user references resolved.
jinja::Value pratica_value(sql::Session& db, const Pratica& p) {
  // Gives null both when no user is set and when the id no longer matches a row, so templates need
  // a single test.
  auto user = [&db](const std::optional<std::int64_t>& id) -> jinja::Value {
    if (!id) return nullptr;
    auto u = utenti_table().get(db, *id);
    return u ? user_value(*u) : jinja::Value(nullptr);
  };
  // Costs up to two user queries per practice, which suits a single page; the list page loads its
  // users in one batch instead.
  return record_value(pratiche_table(), p, {{"responsabile", user(p.responsabile_id)}, {"creato_da", user(p.creato_da_id)}});
}

jinja::Value persone_opts(App& app) {
  App* a = &app;
  // The closure opens its own session when it runs, so the list does not depend on the handler's
  // session. It keeps a raw pointer to the App, which must outlive the value.
  return jinja::Value(std::shared_ptr<const jinja::Object>(std::make_shared<LazyList>([a] {
    auto db = a->db->session();
    jinja::List out;
    for (const auto& p : persone_table().select(db, "ORDER BY denominazione, cognome, nome, id"))
      out.push_back(persona_value(p));
    return out;
  })));
}

// Unlike the people list, this one is read immediately, through the caller's session.
jinja::Value utenti_opts(sql::Session& db) {
  jinja::List out;
  for (const auto& u : utenti_table().select(db, "ORDER BY cognome, nome, id")) out.push_back(user_value(u));
  return jinja::Value(std::move(out));
}

// Returns the first matching parameter as received, so the filter fields can show what was typed
// even when it was not usable as a filter, such as a numero that does not parse.
std::optional<std::string> raw_query(const web::Request& req, std::string_view name) {
  for (const auto& [k, v] : req.query)
    if (k == name) return v;
  return std::nullopt;
}

jinja::Value opt_text(const std::optional<std::string>& s) { return s ? jinja::Value(*s) : jinja::Value(nullptr); }
jinja::Value opt_int(const std::optional<std::int64_t>& i) { return i ? jinja::Value(*i) : jinja::Value(nullptr); }

// A missing field and text that is not a number both come back as nullopt. Callers differ in what
// that means: create falls back to the signed-in user, update clears the field.
std::optional<std::int64_t> form_int(const web::Request& req, std::string_view name) {
  auto raw = req.form_value(name);
  return raw ? web::parse_int(*raw) : std::nullopt;
}

// The suffix carries the query string with the outcome: edit_url(7, "?err=dup") gives
// "/pratiche/7/edit?err=dup".
std::string edit_url(std::int64_t id, const std::string& suffix = {}) {
  return "/pratiche/" + std::to_string(id) + "/edit" + suffix;
}

// ---- list ----------------------------------------------------------------

// A practice as one small object instead of a map per row: the full list
// can hold thousands of rows.
jinja::Value pratica_row(const Pratica& p) {
  using F = jinja::Fields<Pratica>;
  auto opt_s = [](const std::optional<std::string>& v) { return v ? jinja::Value(*v) : jinja::Value(nullptr); };
  auto opt_i = [](const std::optional<std::int64_t>& v) { return v ? jinja::Value(*v) : jinja::Value(nullptr); };
  // The static table is built on the first call and shared by all later rows. Its accessors
  // outlive that call, so they capture opt_i and opt_s by copy; a reference would dangle once the
  // function returned.
  static const F fields = F()
                              .add("id", [](const Pratica& r) { return jinja::Value(r.id); })
                              .add("numero", [](const Pratica& r) { return jinja::Value(r.numero); })
                              .add("in_corso", [](const Pratica& r) { return jinja::Value(r.in_corso); })
                              .add("responsabile_id", [=](const Pratica& r) { return opt_i(r.responsabile_id); })
                              .add("creato_da_id", [=](const Pratica& r) { return opt_i(r.creato_da_id); })
                              .add("created_at", [=](const Pratica& r) { return opt_s(r.created_at); })
                              .add("updated_at", [=](const Pratica& r) { return opt_s(r.updated_at); })
                              .add("curia", [=](const Pratica& r) { return opt_s(r.curia); })
                              .add("valore_causa", [=](const Pratica& r) { return opt_i(r.valore_causa); })
                              .add("rg_numero", [=](const Pratica& r) { return opt_i(r.rg_numero); })
                              .add("rg_anno", [=](const Pratica& r) { return opt_i(r.rg_anno); })
                              .add("version", [](const Pratica& r) { return jinja::Value(r.version); });
  return fields.wrap(p);
}

// practice id -> [{id, label}] in link creation order, one query for all.
jinja::Value party_map(sql::Session& db, const char* link_table, const std::string& ids_json) {
  // Practices without linked people get no entry, so looking them up in the resulting IdMap gives
  // undefined, not an empty list.
  std::map<std::int64_t, jinja::List> lists;
  // A table name cannot be bound as a parameter, so link_table is joined into the text and must be
  // a fixed name from the code, as in both calls below. The ids travel as one JSON array, for
  // example [3,7,9], so a single placeholder serves any number of practices.
  auto rows = db.query(std::string("SELECT l.pratica_id, pe.id, pe.cognome, pe.nome, pe.denominazione FROM ") +
                           link_table +
                           " l JOIN persone pe ON pe.id = l.persona_id"
                           " WHERE l.pratica_id IN (SELECT value FROM json_each(?)) ORDER BY l.id",
                       ids_json);
  for (const auto& r : rows) {
    // Only the fields needed for the id and the label are filled; this is not a complete person
    // and must not be saved.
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

web::Response list_page(App& app, web::Request& req) {
  auto db = app.db->session();
  Utente me = get_current_user(req, db);
  // A condition that holds for every row lets each optional filter append its own " AND ..."
  // without knowing whether it is the first.
  std::string where = "WHERE 1 = 1";
  std::vector<sql::Value> args;
  if (auto n = req.query_value("numero")) {
    if (auto num = web::parse_int(*n)) {
      where += " AND pr.numero = ?";
      // Values are bound by position, so each one must be added in the same order as its
      // placeholder in the text.
      args.emplace_back(*num);
    }
  }
  // The two party filters share one helper, which extends both the SQL text and args, keeping them
  // in step.
  for (auto [param, table] : {std::pair{"cliente", "pratica_clienti"}, std::pair{"controparte", "pratica_controparti"}}) {
    if (auto text = req.query_value(param)) add_party_filter(where, args, table, *text);
  }
  auto stato = req.query_value("stato");
  // A NULL in_corso counts as in progress, so such rows appear here and not in the archive. Any
  // other stato value leaves both groups in.
  if (stato == "in_corso") where += " AND (pr.in_corso = 1 OR pr.in_corso IS NULL)";
  else if (stato == "in_archivio") where += " AND pr.in_corso = 0";
  auto view = req.query_value("view");
  if (view == "mie") {
    where += " AND pr.responsabile_id = ?";
    args.emplace_back(me.id);
  }

  std::vector<Pratica> pratiche;
  // query_values takes the arguments as a vector, needed because their number depends on which
  // filters were given.
  for (const auto& r : db.query_values("SELECT " + pratiche_table().select_list("pr") + " FROM pratiche pr " + where +
                                           " ORDER BY pr.numero",
                                       args))
    pratiche.push_back(pratiche_table().from_row(r));

  // Starting as arrays matters when nothing matches: they dump as [], which json_each reads as no
  // rows. A user in charge of several practices is repeated in user_ids, which is harmless inside
  // IN.
  Json ids = Json::array(), user_ids = Json::array();
  for (const auto& p : pratiche) {
    ids.push_back(p.id);
    if (p.responsabile_id) user_ids.push_back(*p.responsabile_id);
  }
  std::map<std::int64_t, jinja::Value> users;
  for (const auto& u : utenti_table().select(db, "WHERE id IN (SELECT value FROM json_each(?))", user_ids.dump()))
    users.emplace(u.id, user_value(u));
  // Keyed by practice id, not user id: if user 2 is in charge of practices 3 and 7, both 3 and 7
  // get an entry with that user. A practice whose user was not found gets none.
  std::map<std::int64_t, jinja::Value> responsabili;
  jinja::List list;
  list.reserve(pratiche.size());
  for (const auto& p : pratiche) {
    list.push_back(pratica_row(p));
    if (p.responsabile_id)
      if (auto it = users.find(*p.responsabile_id); it != users.end()) responsabili.emplace(p.id, it->second);
  }
  std::string ids_json = ids.dump();
  jinja::Map ctx{
      {"pratiche", jinja::Value(std::move(list))},
      {"total", static_cast<std::int64_t>(pratiche.size())},
      {"clienti_map", party_map(db, "pratica_clienti", ids_json)},
      {"controparti_map", party_map(db, "pratica_controparti", ids_json)},
      {"responsabili_map", jinja::Value(std::shared_ptr<const jinja::Object>(std::make_shared<IdMap>(std::move(responsabili))))},
      {"f_numero", opt_text(raw_query(req, "numero"))},
      {"f_cliente", opt_text(raw_query(req, "cliente"))},
      {"f_controparte", opt_text(raw_query(req, "controparte"))},
      {"f_stato", opt_text(raw_query(req, "stato"))},
      {"f_view", opt_text(raw_query(req, "view"))},
      {"current_user", user_value(me)},
  };
  return app.page(req, "pratiche_list.html", std::move(ctx));
}

// ---- form and page ---------------------------------------------------------

// The new-practice form; `numero` / `responsabile_id` are what the
// placeholder shows (the suggestion and the signed-in user at first).
web::Response new_form(App& app, web::Request& req, sql::Session& db, const Utente& me, std::int64_t numero,
                       std::optional<std::int64_t> responsabile_id, const std::vector<std::string>& errors,
                       int status) {
  jinja::List errs(errors.begin(), errors.end());
  // Uses the same template as the edit page, so the keys that need an existing practice are
  // present but empty or null. "suggested" is computed afresh on each rendering, so after a
  // refusal it can differ from the number the user typed.
  jinja::Map ctx{
      {"mode", "create"},
      {"suggested", next_pratica_numero(db)},
      {"pratica", jinja::Map{{"id", nullptr}, {"numero", numero}, {"responsabile_id", opt_int(responsabile_id)}}},
      {"persone_opts", persone_opts(app)},
      {"utenti_opts", utenti_opts(db)},
      {"clienti_blocks", jinja::List{}},
      {"controparti_blocks", jinja::List{}},
      {"giudici_rows", jinja::List{}},
      {"ctu_rows", jinja::List{}},
      {"docs", nullptr},
      {"current_user", user_value(me)},
  };
  // The key is set only when there is something to show, so the template sees no "errors" at all
  // on a first visit.
  if (!errors.empty()) ctx.set("errors", jinja::Value(std::move(errs)));
  return app.page(req, "pratiche_form.html", std::move(ctx), status);
}

web::Response practice_page(App& app, web::Request& req) {
  auto db = app.db->session();
  Utente me = get_current_user(req, db);
  std::int64_t prid = req.path_int("prid");
  auto p = pratiche_table().get(db, prid);
  if (!p) throw web::HttpError::not_found();
  jinja::Map ctx{
      {"mode", "edit"},
      {"pratica", pratica_value(db, *p)},
      {"suggested", nullptr},
      {"persone_opts", persone_opts(app)},
      {"utenti_opts", utenti_opts(db)},
      {"clienti_blocks", party_blocks(db, prid, PartySide::clienti)},
      {"controparti_blocks", party_blocks(db, prid, PartySide::controparti)},
      {"giudici_rows", judge_rows(db, prid)},
      {"ctu_rows", expert_rows(db, prid)},
      {"docs", documents_context(app, DocOwner::pratica, prid, req.query_value("docs_page"))},
      {"current_user", user_value(me)},
  };
  // Both document kinds are read through the same helper, which returns the documents together
  // with their total.
  auto parcelle = documenti::documenti_of(db, documento_tipo::parcella, documenti::Owner::pratica, prid);
  auto fatture = documenti::documenti_of(db, documento_tipo::fattura, documenti::Owner::pratica, prid);
  ctx.set("parcelle", parcelle.documenti);
  ctx.set("fatture", fatture.documenti);
  // Totals are fixed at two decimals for display, so 1200.5 appears as 1200.50.
  ctx.set("totale_parcelle", parcelle.totale.to_fixed(2));
  ctx.set("totale_fatture", fatture.totale.to_fixed(2));
  return app.page(req, "pratiche_form.html", std::move(ctx));
}

// Both callers have already committed the practice when this runs, so a hook that throws stops the
// request but does not undo the creation.
void run_created_hooks(App& app, sql::Session& db, const Pratica& p) {
  for (const auto& hook : app.pratica_created_hooks) hook(db, p);
}

bool user_exists(sql::Session& db, std::int64_t id) {
  return db.scalar<std::optional<std::int64_t>>("SELECT id FROM utenti WHERE id = ?", id).has_value();
}

// The text must keep the {numero} placeholder: duplicate_message replaces exactly its 8
// characters, and std::string::replace throws if find does not locate it.
const char* const kDuplicate = "Numero pratica {numero} già esistente.";

std::string duplicate_message(std::int64_t numero) {
  std::string m = kDuplicate;
  return m.replace(m.find("{numero}"), 8, std::to_string(numero));
}

web::Response create(App& app, web::Request& req) {
  auto db = app.db->session();
  Utente me = get_current_user(req, db);
  std::optional<std::int64_t> numero = req.integer("numero");
  std::optional<std::int64_t> posted_resp = form_int(req, "responsabile_id");
  // Ends any open transaction before the form is rendered again, then answers 400 with the number
  // and the person the user had entered. It can be called from either side of db.begin().
  auto refuse = [&](std::int64_t shown, const std::string& message) {
    if (db.in_transaction()) db.rollback();
    return new_form(app, req, db, me, shown, posted_resp, {message}, 400);
  };
  Pratica p;
  p.creato_da_id = me.id;
  // Without a usable responsabile_id in the form, the practice is assigned to the user creating
  // it.
  p.responsabile_id = posted_resp ? posted_resp : std::optional<std::int64_t>(me.id);
  if (posted_resp && !user_exists(db, *posted_resp))
    return refuse(numero.value_or(next_pratica_numero(db)), "Il responsabile indicato non esiste.");
  if (numero) {
    // The transaction starts before the duplicate check, so no other writer can take the number
    // between the check and the insert.
    db.begin();
    if (db.scalar<std::optional<std::int64_t>>("SELECT id FROM pratiche WHERE numero = ?", *numero))
      return refuse(*numero, duplicate_message(*numero));
    p.numero = *numero;
    try {
      pratiche_table().insert(db, p);
      db.commit();
    } catch (const sql::Error& e) {
      // The same refusals as the explicit checks, here reported by the database. The foreign key
      // case can arise because the user was checked before the transaction began and may have been
      // deleted since.
      if (e.is_unique()) return refuse(*numero, duplicate_message(*numero));
      if (e.is_foreign_key()) return refuse(*numero, "Il responsabile indicato non esiste.");
      throw;
    }
  } else {
    insert_with_next_numero(db, p);
  }
  // On both branches the practice is already committed, so p.id is final and a failure from here
  // on leaves it in place.
  run_created_hooks(app, db, p);
  log_operazione(db, &me, "crea_pratica", "Pratica", p.id, Json{{"numero", p.numero}});
  db.commit();
  // Status 303 makes the browser fetch the page with GET, so a reload does not post the form
  // again.
  return web::Response::redirect(edit_url(p.id, "?created=1"), 303);
}

web::Response create_from_persona(App& app, web::Request& req) {
  auto db = app.db->session();
  Utente me = get_current_user(req, db);
  std::int64_t pid = req.path_int("pid");
  // Checked before anything is written, so an unknown person does not leave a new practice behind.
  if (!persone_table().get(db, pid)) throw web::HttpError::not_found();
  Pratica p;
  p.creato_da_id = me.id;
  p.responsabile_id = me.id;
  insert_with_next_numero(db, p);
  // The hooks run before the client link is inserted, so a hook cannot count on finding this
  // person among the practice's clients.
  run_created_hooks(app, db, p);
  PraticaCliente link;
  link.pratica_id = p.id;
  link.persona_id = pid;
  try {
    pratica_clienti_table().insert(db, link);
    db.commit();
  } catch (const sql::Error& e) {
    // The person went away after the check; the practice stays, without client.
    if (!e.is_foreign_key()) throw;
    db.rollback();
  }
  log_operazione(db, &me, "crea_pratica_da_persona", "Pratica", p.id, Json{{"numero", p.numero}, {"persona_id", pid}});
  db.commit();
  return web::Response::redirect(edit_url(p.id, "?from_persona=" + std::to_string(pid)), 303);
}

web::Response update(App& app, web::Request& req) {
  auto db = app.db->session();
  Utente me = get_current_user(req, db);
  std::int64_t prid = req.path_int("prid");
  // Opened before the read, so the record, the duplicate check and the update all see the same
  // state. The early exits below leave before anything is written.
  db.begin();
  auto p = pratiche_table().get(db, prid);
  if (!p) throw web::HttpError::not_found();
  auto numero = req.integer("numero");
  if (!numero) return web::Response::redirect(edit_url(prid, "?err=numero"), 303);
  // Excluding the practice's own id lets it be saved with its number unchanged.
  if (db.scalar<std::optional<std::int64_t>>("SELECT id FROM pratiche WHERE numero = ? AND id <> ?", *numero, prid))
    return web::Response::redirect(edit_url(prid, "?err=dup"), 303);
  p->numero = *numero;
  // A browser sends nothing for an unticked checkbox, so the presence of the field is the answer
  // and its value is not looked at.
  p->in_corso = req.form_value("in_corso").has_value();
  // An empty or unreadable value removes the person in charge; there is no fallback to the
  // signed-in user as there is on creation.
  p->responsabile_id = form_int(req, "responsabile_id");
  if (p->responsabile_id && !user_exists(db, *p->responsabile_id))
    return web::Response::redirect(edit_url(prid, "?err=responsabile"), 303);
  try {
    pratiche_table().update(db, *p);
    db.commit();
  } catch (const sql::Error& e) {
    // Only a taken number becomes a message on the page; other database errors go up to the
    // caller.
    if (!e.is_unique()) throw;
    return web::Response::redirect(edit_url(prid, "?err=dup"), 303);
  }
  log_operazione(db, &me, "modifica_pratica", "Pratica", prid,
                 Json{{"numero", p->numero},
                      {"in_corso", p->in_corso},
                      {"responsabile_id", p->responsabile_id ? Json(*p->responsabile_id) : Json(nullptr)}});
  db.commit();
  return web::Response::redirect(edit_url(prid, "?updated=1"), 303);
}

web::Response remove(App& app, web::Request& req) {
  auto db = app.db->session();
  Utente me = get_current_user(req, db);
  std::int64_t prid = req.path_int("prid");
  // The record is read first because the log entry needs its numero, which is gone after the
  // deletion.
  auto p = pratiche_table().get(db, prid);
  // A practice already gone is treated as deleted: a repeated request lands on the list instead of
  // a 404.
  if (!p) return web::Response::redirect("/pratiche", 303);
  // The log entry is kept even if the deletion then fails.
  log_operazione(db, &me, "elimina_pratica", "Pratica", prid, Json{{"numero", p->numero}});
  db.commit();
  pratiche_table().remove(db, prid);
  db.commit();
  return web::Response::redirect("/pratiche", 303);
}

// ---- person search for the pickers -------------------------------------------

web::Response search_people(App& app, web::Request& req) {
  auto db = app.db->session();
  // The user itself is not needed here; the call comes first so that the request is tied to a user
  // before any people are searched.
  get_current_user(req, db);
  return web::Response::json(search_people_picker(db, req.query_value("q").value_or("")));
}

}  // namespace

// Adds the computed label to the stored columns, so templates need not rebuild the display name.
jinja::Value persona_value(const Persona& p) {
  return record_value(persone_table(), p, {{"label", label_persona(p)}});
}

// The handlers hold app by reference, so it must outlive the router.
void mount_pratiche(web::Router& router, App& app) {
  router.get("/pratiche", [&app](web::Request& req) { return list_page(app, req); });
  router.get("/pratiche/api/persone", [&app](web::Request& req) { return search_people(app, req); });
  router.get("/pratiche/new", [&app](web::Request& req) {
    auto db = app.db->session();
    Utente me = get_current_user(req, db);
    // The number shown is only a suggestion and reserves nothing: two people opening the form
    // together can see the same one, and create settles the conflict.
    return new_form(app, req, db, me, next_pratica_numero(db), me.id, {}, 200);
  });
  // numero is declared as an integer field, which create reads with req.integer; responsabile_id
  // is not declared and is parsed by form_int instead.
  router.post("/pratiche/new", {web::form("numero", web::Kind::Int)}, [&app](web::Request& req) { return create(app, req); });
  router.post("/pratiche/create_from_persona/{pid:int}", [&app](web::Request& req) { return create_from_persona(app, req); });
  router.get("/pratiche/{prid:int}/edit", [&app](web::Request& req) { return practice_page(app, req); });
  router.post("/pratiche/{prid:int}/edit", {web::form("numero", web::Kind::Int)},
              [&app](web::Request& req) { return update(app, req); });
  router.post("/pratiche/{prid:int}/delete", [&app](web::Request& req) { return remove(app, req); });
  mount_pratiche_parti(router, app);
}

}  // namespace novatrio
