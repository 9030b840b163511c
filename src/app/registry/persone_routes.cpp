// The people register pages, and the document routes of people and practices.
#include "app/core/app.h"
#include "app/registry/pratiche.h"
#include "app/core/auth.h"
#include "app/registry/attachments.h"
#include "app/core/handler.h"
#include "app/registry/routes.h"
#include "app/core/list_chunks.h"
#include "app/registry/persone.h"
#include "app/registry/persone_fatturazione.h"
#include "app/core/record_io.h"
#include "app/registry/import_routes.h"
#include "app/core/registry.h"
#include "app/registry/search.h"
#include "app/core/urls.h"
#include "app/core/validation.h"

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
  m.set("nazione", "IT");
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
std::vector<FieldError> apply_form(Persona& p, const web::Request& req) {
  auto out = novatrio::apply_form(persone_table(), p, req, person_fields());
  apply_nazione(p, req);
  for (auto& e : billing_field_errors(p)) out.push_back(std::move(e));
  for (auto [address, field, label] : {std::tuple{&p.email, "email", "E-mail"}, std::tuple{&p.pec, "pec", "PEC"}})
    if (auto e = email_field_error(label, address->value_or(""))) out.push_back({field, *e});
  return out;
}

web::Response list_page(Ctx& c) {
  auto& req = c.req;
  std::string q = search_text(req.query_value("q"));
  std::string ruolo = req.query_value("ruolo").value_or("");
  std::string qualifica = req.query_value("qualifica").value_or("");
  ListChunk chunk = read_list_chunk(req);
  PeoplePage found = search_persone(c.db, q, ruolo, qualifica, chunk.offset, chunk.limit);
  jinja::List list;
  list.reserve(found.rows.size());
  for (auto& p : found.rows) {
    jinja::Value label(label_persona(p));
    list.push_back(record_object(persone_table(), std::move(p), {{"label", std::move(label)}}));
  }
  auto total = static_cast<std::int64_t>(found.total);
  jinja::Map ctx{{"persone", jinja::Value(std::move(list))},
                 {"total", total},
                 {"da", static_cast<std::int64_t>(chunk.offset)},
                 {"next_url", next_chunk_url(req, chunk, found.total)},
                 {"q", q},
                 {"ruolo", ruolo},
                 {"qualifica", qualifica}};
  return c.page(chunk.rows_only ? "_persone_righe.html" : "persone_list.html", std::move(ctx));
}

// The person form, new (pid empty) or of a stored person.
web::Response form_page(Ctx& c, jinja::Value persona, std::optional<std::int64_t> pid,
                        const std::vector<FieldError>& errors, int status) {
  jinja::Map ctx{{"persona", std::move(persona)},
                 {"form_action", pid ? urls::persona(*pid) : std::string("/persone/new")}};
  add_form_errors(ctx, errors);
  if (pid) {
    ctx.set("docs", documents_context(c.app, DocOwner::persona, *pid, c.req.query_value("page")));
    ctx.set("pratiche_cliente", pratiche_of(c.db, "pratica_clienti", *pid));
    ctx.set("pratiche_controparte", pratiche_of(c.db, "pratica_controparti", *pid));
    for (const auto& section : c.app.persona_page_sections) section(c.db, c.req, pid, ctx);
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
  return web::Response::redirect(urls::persona(p.id) + "?created=1", 303);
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
  return web::Response::redirect(urls::persona(p.id) + "?updated=1", 303);
}

web::Response remove(Ctx& c) {
  std::int64_t pid = c.req.path_int("pid");
  auto p = persone_table().get(c.db, pid);
  auto res = web::Response::redirect("/persone", 303);
  if (p && delete_persona(c.app, c.db, c.me(), pid)) {
    std::string name = build_persona_label(*p);
    set_flash(res, name == "(Senza nome)" ? "Persona eliminata." : "Persona «" + name + "» eliminata.");
  }
  return res;
}

// Back to the page of documents the delete was asked from (`page` of the
// form), or to the owner's page as it is.
web::Response document_deleted(web::Response res, DocOwner kind, const web::Request& req) {
  auto page = web::parse_int(req.form_value("page").value_or(""));
  if (res.status != 303 || !page || *page <= 1) return res;
  for (auto& [name, value] : res.headers)
    if (name == "Location")
      value += (kind == DocOwner::persona ? "?page=" : "?docs_page=") + std::to_string(*page) + "#documenti";
  return res;
}

}  // namespace

void mount_persone(Routes& r) {
  r.get("/persone", list_page);
  r.get("/persone/new", new_form);
  r.post("/persone/new", create);
  r.get("/persone/{pid:int}/edit", edit_form);
  r.post("/persone/{pid:int}/edit", update);
  r.post("/persone/{pid:int}/delete", remove);
  r.post("/persone/import_xml", import_routes::persone).runs_long().max_body(import_routes::kUploadLimit);

  // Documents of people and practices.
  for (DocOwner kind : {DocOwner::persona, DocOwner::pratica}) {
    const std::string base = kind == DocOwner::persona ? "/persone/{id:int}/docs" : "/pratiche/{id:int}/docs";
    r.post(base + "/upload", [kind](Ctx& c) {
      return upload_document(c.app, c.req, c.db, c.me(), kind, c.req.path_int("id"));
    }).max_body(256u << 20);
    r.get(base + "/{filename}/open", [kind](Ctx& c) {
      return open_document(c.app, kind, c.req.path_int("id"), c.req.path_str("filename"));
    });
    // A delete is a form post: a link followed from a mail must not delete.
    r.post(base + "/{filename}/delete", [kind](Ctx& c) {
      return document_deleted(
          delete_document(c.app, c.db, c.me(), kind, c.req.path_int("id"), c.req.path_str("filename")), kind, c.req);
    });
    // A file name with an encoded "/" has more segments than the routes above.
    r.post(base + "/{rest:path}", [kind](Ctx& c) {
      return document_deleted(
          document_route_with_slash(c.app, c.db, c.me(), kind, c.req.path_int("id"), c.req.path_str("rest")), kind,
          c.req);
    });
    // Nothing is read or deleted by GET under such a name (nor a delete link followed).
    r.get(base + "/{rest:path}", [](Ctx&) -> web::Response { throw web::HttpError::not_found(); });
  }
}

}  // namespace novatrio
