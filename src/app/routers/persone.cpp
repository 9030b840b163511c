// The people register pages, and the document routes of people and practices.
#include <array>

#include "app/app.h"
#include "app/contabilita_documenti.h"
#include "app/pratiche.h"
#include "app/auth.h"
#include "app/documents.h"
#include "app/registry.h"
#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/sql/text_index.h"

namespace novatrio {

namespace web = platform::web;
using platform::Json;

namespace {

// The free-text fields of the form, stored exactly as posted.
constexpr std::array<const char*, 20> kTextFields = {
    "denominazione", "nome", "cognome", "telefono_fisso", "telefono_cellulare", "sito_web", "email",
    "pec", "indirizzo", "citta", "cap", "provincia", "cf", "piva",
    "iban", "fatt_sdi", "fatt_cig", "fatt_cup", "fatt_cuu", "note"};

constexpr std::array<const char*, 5> kFlags = {"is_cliente", "is_controparte", "is_avvocato", "is_consulente",
                                               "fatt_split_payment"};

std::optional<std::string>& text_member(Persona& p, std::string_view k) {
  if (k == "denominazione") return p.denominazione;
  if (k == "nome") return p.nome;
  if (k == "cognome") return p.cognome;
  if (k == "telefono_fisso") return p.telefono_fisso;
  if (k == "telefono_cellulare") return p.telefono_cellulare;
  if (k == "sito_web") return p.sito_web;
  if (k == "email") return p.email;
  if (k == "pec") return p.pec;
  if (k == "indirizzo") return p.indirizzo;
  if (k == "citta") return p.citta;
  if (k == "cap") return p.cap;
  if (k == "provincia") return p.provincia;
  if (k == "cf") return p.cf;
  if (k == "piva") return p.piva;
  if (k == "iban") return p.iban;
  if (k == "fatt_sdi") return p.fatt_sdi;
  if (k == "fatt_cig") return p.fatt_cig;
  if (k == "fatt_cup") return p.fatt_cup;
  if (k == "fatt_cuu") return p.fatt_cuu;
  return p.note;
}

bool& flag_member(Persona& p, std::string_view k) {
  if (k == "is_cliente") return p.is_cliente;
  if (k == "is_controparte") return p.is_controparte;
  if (k == "is_avvocato") return p.is_avvocato;
  if (k == "is_consulente") return p.is_consulente;
  return p.fatt_split_payment;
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
  m.set("classificazione", classificazione::fisica);
  m.set("natura", natura::privato);
  for (const char* f : kFlags) m.set(f, false);
  for (const char* f : kTextFields) m.set(f, "");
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

// Applies the posted fields; returns the refusals (nothing is applied to the
// enums when they are refused).
std::vector<std::string> apply_form(Persona& p, const web::Request& req, bool creating) {
  std::vector<std::string> errors;
  std::string cls = req.form_value("classificazione").value_or(classificazione::fisica);
  if (classificazione::valid(cls)) p.classificazione = cls;
  else errors.push_back("Classificazione non valida: scegli tra persona fisica e persona giuridica.");
  if (auto nat = req.form_value("natura")) {
    if (natura::valid(*nat)) p.natura = *nat;
    else errors.push_back("Natura non valida: scegli tra privato e pubblica amministrazione.");
  } else if (creating || p.natura.empty()) {
    p.natura = natura::privato;
  }
  for (const char* f : kFlags) flag_member(p, f) = truthy(req.form_value(f));
  for (const char* f : kTextFields) text_member(p, f) = req.form_value(f).value_or("");
  return errors;
}

Json log_details(const Persona& p, bool contacts) {
  Json d = Json::object();
  d["label"] = build_persona_label(p);
  if (contacts) {
    d["email"] = p.email ? Json(*p.email) : Json(nullptr);
    d["pec"] = p.pec ? Json(*p.pec) : Json(nullptr);
  }
  return d;
}

std::string person_edit_url(std::int64_t pid) { return "/persone/" + std::to_string(pid) + "/edit"; }
std::string practice_edit_url(std::int64_t prid) { return "/pratiche/" + std::to_string(prid) + "/edit"; }

std::string timestamp_now(bool utc) {
  auto t = utc ? platform::util::utc_now() : platform::util::local_now();
  return platform::util::to_iso(platform::util::DateTime(t.date(), t.hour(), t.minute(), t.second(), 0));
}

// Upload shared by people and practices; answers the redirect.
web::Response upload(App& app, web::Request& req, platform::sql::Session& db, const Utente& me, DocOwner kind,
                     std::int64_t id) {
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
    log_operazione(db, &me, "upload_doc_persona", "Persona", id,
                   Json{{"filename", stored.filename}, {"display_name", stored.display_name}});
    db.commit();
  }
  return web::Response::redirect(back, 303);
}

web::Response open_document(App& app, web::Request& req, DocOwner kind, std::int64_t id) {
  std::string filename = req.path_str("filename");
  auto path = document_path(documents_dir(app, kind, id), filename);
  std::error_code ec;
  if (!path || has_json_extension(filename) || !std::filesystem::is_regular_file(*path, ec))
    throw web::HttpError::not_found();
  return web::Response::send_file(*path, platform::http::mime_type_for(filename), filename);
}

web::Response delete_document(App& app, web::Request& req, platform::sql::Session& db, const Utente& me,
                              DocOwner kind, std::int64_t id) {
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
    log_operazione(db, &me, "delete_doc_persona", "Persona", id,
                   Json{{"filename", filename}, {"display_name", meta ? Json(meta->display_name) : Json(nullptr)}});
    db.commit();
  }
  return web::Response::redirect(back, 303);
}

}  // namespace

void mount_persone(web::Router& router, App& app) {
  router.get("/persone", [&app](web::Request& req) {
    auto db = app.db->session();
    Utente me = get_current_user(req, db);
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
    return app.page(req, "persone_list.html",
                    {{"persone", jinja::Value(std::move(list))},
                     {"total", total},
                     {"q", q},
                     {"ruolo", ruolo},
                     {"qualifica", qualifica},
                     {"current_user", record_value(utenti_table(), me)}});
  });

  // The person form, new (pid empty) or of a stored person.
  auto form_page = [&app](web::Request& req, platform::sql::Session& db, const Utente& me, jinja::Value persona,
                          std::optional<std::int64_t> pid, std::vector<std::string> errors, int status) {
    jinja::List errs(errors.begin(), errors.end());
    jinja::Map ctx{{"persona", std::move(persona)},
                   {"form_action", pid ? person_edit_url(*pid) : std::string("/persone/new")},
                   {"errors", jinja::Value(std::move(errs))},
                   {"current_user", record_value(utenti_table(), me)}};
    if (pid) {
      ctx.set("docs", documents_context(app, DocOwner::persona, *pid, req.query_value("page")));
      ctx.set("pratiche_cliente", pratiche_of(db, "pratica_clienti", *pid));
      ctx.set("pratiche_controparte", pratiche_of(db, "pratica_controparti", *pid));
      using documenti::Owner;
      ctx.set("parcelle", documenti::documenti_of(db, documento_tipo::parcella, Owner::persona, *pid).documenti);
      ctx.set("fatture", documenti::documenti_of(db, documento_tipo::fattura, Owner::persona, *pid).documenti);
    } else {
      ctx.set("docs", empty_documents_page());
      ctx.set("pratiche_cliente", jinja::List{});
      ctx.set("pratiche_controparte", jinja::List{});
    }
    return app.page(req, "persone_form.html", std::move(ctx), status);
  };

  router.get("/persone/new", [&app, form_page](web::Request& req) {
    auto db = app.db->session();
    Utente me = get_current_user(req, db);
    return form_page(req, db, me, blank_persona(), std::nullopt, {}, 200);
  });

  router.post("/persone/new", [&app, form_page](web::Request& req) {
    auto db = app.db->session();
    Utente me = get_current_user(req, db);
    Persona p;
    auto errors = apply_form(p, req, true);
    if (!errors.empty()) {
      // The other fields come back as posted; a refused enum keeps its default.
      return form_page(req, db, me, record_value(persone_table(), p, {{"label", label_persona(p)}, {"id", nullptr}}), std::nullopt, errors, 400);
    }
    persone_table().insert(db, p);
    db.commit();
    log_operazione(db, &me, "crea_persona", "Persona", p.id, log_details(p, true));
    db.commit();
    return web::Response::redirect(person_edit_url(p.id) + "?created=1", 303);
  });

  router.get("/persone/{pid:int}/edit", [&app, form_page](web::Request& req) {
    auto db = app.db->session();
    Utente me = get_current_user(req, db);
    auto p = persone_table().get(db, req.path_int("pid"));
    if (!p) throw web::HttpError::not_found();
    return form_page(req, db, me, persona_value(*p), p->id, {}, 200);
  });

  router.post("/persone/{pid:int}/edit", [&app, form_page](web::Request& req) {
    auto db = app.db->session();
    Utente me = get_current_user(req, db);
    auto stored = persone_table().get(db, req.path_int("pid"));
    if (!stored) throw web::HttpError::not_found();
    Persona p = *stored;
    auto errors = apply_form(p, req, false);
    if (!errors.empty()) {
      return form_page(req, db, me, persona_value(p), p.id, errors, 400);
    }
    touch(p.updated_at);
    persone_table().update(db, p);
    db.commit();
    log_operazione(db, &me, "modifica_persona", "Persona", p.id, log_details(p, true));
    db.commit();
    return web::Response::redirect(person_edit_url(p.id) + "?updated=1", 303);
  });

  router.post("/persone/{pid:int}/delete", [&app](web::Request& req) {
    auto db = app.db->session();
    Utente me = get_current_user(req, db);
    std::int64_t pid = req.path_int("pid");
    auto p = persone_table().get(db, pid);
    if (!p) return web::Response::redirect("/persone", 303);
    persone_table().remove(db, pid);
    db.commit();
    log_operazione(db, &me, "elimina_persona", "Persona", pid, log_details(*p, false));
    db.commit();
    remove_person_documents(app, pid);
    return web::Response::redirect("/persone", 303);
  });

  // Documents of people and practices: the folder is all they need, so the
  // owner is not looked up.
  for (DocOwner kind : {DocOwner::persona, DocOwner::pratica}) {
    const std::string base = kind == DocOwner::persona ? "/persone/{id:int}/docs" : "/pratiche/{id:int}/docs";
    router.post(base + "/upload", [&app, kind](web::Request& req) {
      auto db = app.db->session();
      Utente me = get_current_user(req, db);
      return upload(app, req, db, me, kind, req.path_int("id"));
    }).max_body(256u << 20);
    router.get(base + "/{filename}/open", [&app, kind](web::Request& req) {
      auto db = app.db->session();
      get_current_user(req, db);
      return open_document(app, req, kind, req.path_int("id"));
    });
    router.get(base + "/{filename}/delete", [&app, kind](web::Request& req) {
      auto db = app.db->session();
      Utente me = get_current_user(req, db);
      return delete_document(app, req, db, me, kind, req.path_int("id"));
    });
  }
}

}  // namespace novatrio
