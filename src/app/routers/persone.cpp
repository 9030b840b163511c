// The people register pages, and the document routes of people and practices.
#include "app/app.h"
#include "app/contabilita_documenti.h"
#include "app/pratiche.h"
#include "app/auth.h"
#include "app/documents.h"
#include "app/handler.h"
#include "app/persone.h"
#include "app/record_io.h"
#include "app/registry.h"
#include "app/validation.h"
#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/sql/text_index.h"

namespace novatrio {

namespace web = platform::web;
using platform::Json;

namespace {

// The person form: the two enumerations, the role flags and the free-text
// fields, stored exactly as posted.
const std::vector<FormField>& person_fields() {
  static const std::vector<FormField> fields = [] {
    std::vector<FormField> f = {
        {"classificazione", FormRule::choice, {classificazione::fisica, classificazione::giuridica},
         "Classificazione non valida: scegli tra persona fisica e persona giuridica.", classificazione::fisica},
        {"natura", FormRule::choice, {natura::privato, natura::pa},
         "Natura non valida: scegli tra privato e pubblica amministrazione.", "", natura::privato},
    };
    for (const char* flag : {"is_cliente", "is_controparte", "is_avvocato", "is_consulente", "fatt_split_payment"})
      f.push_back({flag, FormRule::truthy});
    for (const char* text : {"denominazione", "nome", "cognome", "telefono_fisso", "telefono_cellulare", "sito_web",
                             "email", "pec", "indirizzo", "citta", "cap", "provincia", "cf", "piva", "iban",
                             "fatt_sdi", "fatt_cig", "fatt_cup", "fatt_cuu", "note"})
      f.push_back({text, FormRule::as_posted});
    return f;
  }();
  return fields;
}

// Substring pattern for LIKE ? ESCAPE '\': the text as typed (not trimmed),
// with %, _ and the escape character itself taken literally.
std::string contains_pattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// The new-person form's placeholder: not a stored record, so no id.
jinja::Value blank_persona() {
  jinja::Map m;
  m.set("id", nullptr);
  for (const auto& f : person_fields()) {
    if (f.rule == FormRule::truthy) m.set(f.name, false);
    else if (f.rule == FormRule::as_posted) m.set(f.name, "");
  }
  m.set("classificazione", classificazione::fisica);
  m.set("natura", natura::privato);
  return jinja::Value(std::move(m));
}

// Practices where the person is linked through `link_table`, by number.
jinja::Value pratiche_of(platform::sql::Session& db, const char* link_table, std::int64_t pid) {
  jinja::List out;
  std::string tail = std::string("WHERE id IN (SELECT pratica_id FROM ") + link_table +
                     " WHERE persona_id = ?) ORDER BY numero ASC";
  for (const auto& p : pratiche_table().select(db, tail, pid)) out.push_back(record_value(pratiche_table(), p));
  return jinja::Value(std::move(out));
}

// Applies the posted fields; returns the refusals (a refused enumeration
// keeps its value).
std::vector<std::string> apply_form(Persona& p, const web::Request& req) {
  std::vector<std::string> out;
  for (auto& e : novatrio::apply_form(persone_table(), p, req, person_fields())) out.push_back(std::move(e.message));
  for (auto [address, label] : {std::pair{&p.email, "Email"}, std::pair{&p.pec, "PEC"}})
    if (auto e = email_field_error(label, address->value_or(""))) out.push_back(*e);
  return out;
}

std::string person_edit_url(std::int64_t pid) { return "/persone/" + std::to_string(pid) + "/edit"; }
std::string practice_edit_url(std::int64_t prid) { return "/pratiche/" + std::to_string(prid) + "/edit"; }

std::string timestamp_now(bool utc) {
  auto t = utc ? platform::util::utc_now() : platform::util::local_now();
  return platform::util::to_iso(platform::util::DateTime(t.date(), t.hour(), t.minute(), t.second(), 0));
}

// Upload shared by people and practices; answers the redirect.
web::Response upload(Ctx& c, DocOwner kind) {
  App& app = c.app;
  web::Request& req = c.req;
  auto& db = c.db;
  const Utente& me = c.me();
  const std::int64_t id = req.path_int("id");
  const bool person = kind == DocOwner::persona;
  const std::string back = person ? person_edit_url(id) : practice_edit_url(id);
  auto file = req.file("file");
  std::string name = file ? file->safe_basename() : std::string();
  if (trim(name).empty()) return web::Response::redirect(back + "?msg=nofile", 303);
  // Its own sidecar would overwrite a .json document: refused, nothing stored.
  if (has_json_extension(name)) return web::Response::redirect(back + "?msg=json", 303);
  std::optional<std::string> display = trim(req.form_value("display_name").value_or(""));
  if (person && display->empty()) display.reset();  // people show the stored name instead
  auto stored = store_document(documents_dir(app, kind, id), *file, name, display, timestamp_now(person));
  if (person) {
    log_operazione(db, &me, azione::upload_doc_persona, "Persona", id,
                   Json{{"filename", stored.filename}, {"display_name", stored.display_name}});
    db.commit();
  }
  return web::Response::redirect(back, 303);
}

web::Response open_document(Ctx& c, DocOwner kind) {
  std::string filename = c.req.path_str("filename");
  auto path = document_path(documents_dir(c.app, kind, c.req.path_int("id")), filename);
  std::error_code ec;
  if (!path || has_json_extension(filename) || !std::filesystem::is_regular_file(*path, ec))
    throw web::HttpError::not_found();
  return web::Response::send_file(*path, platform::http::mime_type_for(filename), filename);
}

web::Response delete_document(Ctx& c, DocOwner kind) {
  App& app = c.app;
  web::Request& req = c.req;
  auto& db = c.db;
  const Utente& me = c.me();
  const std::int64_t id = req.path_int("id");
  const bool person = kind == DocOwner::persona;
  const std::string back = person ? person_edit_url(id) : practice_edit_url(id);
  std::string filename = req.path_str("filename");
  auto path = document_path(documents_dir(app, kind, id), filename);
  std::error_code ec;
  // Names outside the folder, and sidecars, count as missing.
  if (!path || has_json_extension(filename) || !std::filesystem::exists(std::filesystem::symlink_status(*path, ec)))
    return web::Response::redirect(back, 303);
  auto meta = read_sidecar(*path);
  remove_document(*path);
  if (person) {
    log_operazione(db, &me, azione::delete_doc_persona, "Persona", id,
                   Json{{"filename", filename}, {"display_name", meta ? Json(meta->display_name) : Json(nullptr)}});
    db.commit();
  }
  return web::Response::redirect(back, 303);
}

web::Response list_page(Ctx& c) {
  auto& req = c.req;
  auto& db = c.db;
  std::string q = req.query_value("q").value_or("");
  std::string ruolo = req.query_value("ruolo").value_or("");
  std::string qualifica = req.query_value("qualifica").value_or("");
  std::string where = "WHERE 1 = 1";
  if (ruolo == "cliente") where += " AND is_cliente = 1";
  else if (ruolo == "controparte") where += " AND is_controparte = 1";
  if (qualifica == "avvocato") where += " AND is_avvocato = 1";
  else if (qualifica == "consulente") where += " AND is_consulente = 1";
  std::vector<Persona> found;
  if (!q.empty()) {
    // One bound pattern (?1) for the columns the side table copies; the
    // side table (?2) only narrows the rows the LIKEs look at.
    const auto& index = persone_search_index();
    auto match = platform::sql::trigram_match(q);
    if (match) where += " AND id IN (SELECT rowid FROM " + index.name + " WHERE " + index.name + " MATCH ?2)";
    where += " AND (";
    for (std::size_t i = 0; i < index.columns.size(); ++i)
      where += std::string(i ? " OR " : "") + index.columns[i] + " LIKE ?1 ESCAPE '\\'";
    where += ")";
    if (match) found = persone_table().select(db, where + " ORDER BY id DESC", contains_pattern(q), *match);
    else found = persone_table().select(db, where + " ORDER BY id DESC", contains_pattern(q));
  } else {
    found = persone_table().select(db, where + " ORDER BY id DESC");
  }
  jinja::List list;
  list.reserve(found.size());
  for (auto& p : found) {
    jinja::Value label(label_persona(p));
    list.push_back(record_object(persone_table(), std::move(p), {{"label", std::move(label)}}));
  }
  auto total = static_cast<std::int64_t>(list.size());
  return c.page("persone_list.html", {{"persone", jinja::Value(std::move(list))},
                                      {"total", total},
                                      {"q", q},
                                      {"ruolo", ruolo},
                                      {"qualifica", qualifica}});
}

// The person form, new (pid empty) or of a stored person.
web::Response form_page(Ctx& c, jinja::Value persona, std::optional<std::int64_t> pid,
                        std::vector<std::string> errors, int status) {
  jinja::List errs(errors.begin(), errors.end());
  jinja::Map ctx{{"persona", std::move(persona)},
                 {"form_action", pid ? person_edit_url(*pid) : std::string("/persone/new")},
                 {"errors", jinja::Value(std::move(errs))}};
  if (pid) {
    ctx.set("docs", documents_context(c.app, DocOwner::persona, *pid, c.req.query_value("page")));
    ctx.set("pratiche_cliente", pratiche_of(c.db, "pratica_clienti", *pid));
    ctx.set("pratiche_controparte", pratiche_of(c.db, "pratica_controparti", *pid));
    using documenti::Owner;
    ctx.set("parcelle", documenti::documenti_of(c.db, documento_tipo::parcella, Owner::persona, *pid).documenti);
    ctx.set("fatture", documenti::documenti_of(c.db, documento_tipo::fattura, Owner::persona, *pid).documenti);
  } else {
    ctx.set("docs", empty_documents_page());
    ctx.set("pratiche_cliente", jinja::List{});
    ctx.set("pratiche_controparte", jinja::List{});
  }
  return c.page("persone_form.html", std::move(ctx), status);
}

web::Response new_form(Ctx& c) { return form_page(c, blank_persona(), std::nullopt, {}, 200); }

web::Response create(Ctx& c) {
  Persona p;
  auto errors = apply_form(p, c.req);
  if (!errors.empty()) {
    // The other fields come back as posted; a refused enum keeps its default.
    return form_page(c, record_value(persone_table(), p, {{"label", label_persona(p)}, {"id", nullptr}}),
                     std::nullopt, errors, 400);
  }
  create_persona(c.db, c.me(), p);
  return web::Response::redirect(person_edit_url(p.id) + "?created=1", 303);
}

Persona load(Ctx& c) {
  auto p = persone_table().get(c.db, c.req.path_int("pid"));
  if (!p) throw web::HttpError::not_found();
  return *p;
}

web::Response edit_form(Ctx& c) {
  Persona p = load(c);
  return form_page(c, persona_value(p), p.id, {}, 200);
}

web::Response update(Ctx& c) {
  Persona p = load(c);
  auto errors = apply_form(p, c.req);
  if (!errors.empty()) return form_page(c, persona_value(p), p.id, errors, 400);
  update_persona(c.db, c.me(), p);
  return web::Response::redirect(person_edit_url(p.id) + "?updated=1", 303);
}

web::Response remove(Ctx& c) {
  delete_persona(c.app, c.db, c.me(), c.req.path_int("pid"));
  return web::Response::redirect("/persone", 303);
}

}  // namespace

void mount_persone(Routes& r) {
  r.get("/persone", list_page);
  r.get("/persone/new", new_form);
  r.post("/persone/new", create);
  r.get("/persone/{pid:int}/edit", edit_form);
  r.post("/persone/{pid:int}/edit", update);
  r.post("/persone/{pid:int}/delete", remove);

  // Documents of people and practices: the folder is all they need, so the
  // owner is not looked up.
  for (DocOwner kind : {DocOwner::persona, DocOwner::pratica}) {
    const std::string base = kind == DocOwner::persona ? "/persone/{id:int}/docs" : "/pratiche/{id:int}/docs";
    r.post(base + "/upload", [kind](Ctx& c) { return upload(c, kind); });
    r.get(base + "/{filename}/open", [kind](Ctx& c) { return open_document(c, kind); });
    // A delete is a form post: a link followed from a mail must not delete.
    r.post(base + "/{filename}/delete", [kind](Ctx& c) { return delete_document(c, kind); });
  }
}

}  // namespace novatrio
