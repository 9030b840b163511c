// Document templates: the library page, a template as a download, the
// generation form and the filled document, and uploads into the library.
#include "app/templates/formulario.h"
#include "app/templates/module.h"

#include <fstream>
#include <map>
#include <mutex>

#include "app/core/app.h"
#include "app/templates/formulario_context.h"
#include "app/templates/formulario_errors.h"
#include "app/templates/formulario_uploads.h"
#include "app/core/handler.h"
#include "app/core/jobs_routes.h"
#include "app/core/registry.h"
#include "app/registry/persone.h"
#include "platform/http/form.h"
#include "platform/http/multipart.h"

namespace novatrio {

namespace web = platform::web;
namespace fo = formulario;
namespace fs = std::filesystem;
using platform::Json;

namespace {

// The relpath that stands for a template sent with the generation post.
constexpr std::string_view kUpload = "upload";
// A template larger than this is refused before it is read.
constexpr std::uintmax_t kMaxTemplateBytes = 64u << 20;
// From this size on, a document is filled by a job rather than while the browser waits.
constexpr std::uintmax_t kLargeTemplateBytes = 4u << 20;

// /formulario/templates/{relpath}/{action}: the router's path parameter
// takes the whole rest, so the action is split off here.
struct Target {
  std::string relpath;
  std::string action;
};

Target split_target(const std::string& rest) {
  std::size_t cut = rest.rfind('/');
  if (cut == std::string::npos || cut == 0) throw web::HttpError::not_found();
  return {rest.substr(0, cut), rest.substr(cut + 1)};
}

// A relpath for a URL path: each part percent-encoded, the slashes kept.
std::string url_path(std::string_view relpath) {
  std::string out;
  for (std::size_t i = 0; i <= relpath.size();) {
    std::size_t j = relpath.find('/', i);
    if (j == std::string_view::npos) j = relpath.size();
    if (i > 0) out += '/';
    out += platform::http::percent_encode(relpath.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string genera_url(std::string_view relpath) { return "/formulario/templates/" + url_path(relpath) + "/genera"; }

std::string final_name(std::string_view relpath) { return fs::path(std::string(relpath)).filename().string(); }

// A practice named by a form or query value; none for anything else.
std::optional<Pratica> pratica_named(Ctx& c, const std::optional<std::string>& raw) {
  auto id = raw ? web::parse_int(*raw) : std::nullopt;
  return id ? pratiche_table().get(c.db, *id) : std::nullopt;
}

// Pages asked for by a browser get the page; scripts asking for JSON, JSON.
bool wants_json(const web::Request& req) {
  std::string accept(req.header("accept").value_or(""));
  return accept.find("application/json") != std::string::npos && accept.find("text/html") == std::string::npos;
}

jinja::Value person_choice(const std::optional<Persona>& p) {
  if (!p) return nullptr;
  return jinja::Map{{"id", p->id}, {"label", label_persona(*p)}};
}

// ---- values of the generation form ---------------------------------------

// Every person, only if a template walks the list: the pickers search
// through the people endpoint, so thousands of people cost nothing here.
class LazyPersone final : public jinja::Object {
 public:
  explicit LazyPersone(App& app) : app_(&app) {}
  std::optional<jinja::List> items() const override { return get(); }
  std::optional<std::size_t> length() const override { return get().size(); }
  bool truthy() const override { return !get().empty(); }
  std::string type_name() const override { return "list"; }

 private:
  const jinja::List& get() const {
    std::call_once(once_, [this] {
      auto db = app_->db->session();
      for (const auto& p : fo::form_persone(db))
        list_.push_back(record_value(persone_table(), p, {{"label", label_persona(p)}}));
    });
    return list_;
  }
  App* app_;
  mutable std::once_flag once_;
  mutable jinja::List list_;
};

jinja::Value avvocati_value(platform::sql::Session& db) {
  jinja::List out;
  for (const auto& u : fo::form_avvocati(db)) {
    std::string name = trim(u.cognome.value_or("") + " " + u.nome.value_or(""));
    out.push_back(jinja::Map{{"id", u.id},
                             {"nome", u.nome ? jinja::Value(*u.nome) : jinja::Value(nullptr)},
                             {"cognome", u.cognome ? jinja::Value(*u.cognome) : jinja::Value(nullptr)},
                             {"email", u.email ? jinja::Value(*u.email) : jinja::Value(nullptr)},
                             {"label", name.empty() ? u.email.value_or("(senza nome)") : name}});
  }
  return jinja::Value(std::move(out));
}

// practice id -> {id, label} of the person of its oldest link of a side, as
// generation picks it when the form leaves that side empty.
std::map<std::int64_t, jinja::Value> first_parties(platform::sql::Session& db, const char* links) {
  std::map<std::int64_t, jinja::Value> out;
  // The table name is a constant of this file.
  for (const auto& r : db.query(std::string("SELECT l.pratica_id, p.id, p.cognome, p.nome, p.denominazione FROM ") +
                                links + " l JOIN persone p ON p.id = l.persona_id ORDER BY l.id")) {
    Persona p;
    p.id = r.get<std::int64_t>(1);
    p.cognome = r.get<std::optional<std::string>>(2);
    p.nome = r.get<std::optional<std::string>>(3);
    p.denominazione = r.get<std::optional<std::string>>(4);
    out.emplace(r.get<std::int64_t>(0), jinja::Map{{"id", p.id}, {"label", label_persona(p)}});
  }
  return out;
}

jinja::Value pratiche_value(platform::sql::Session& db) {
  auto clienti = first_parties(db, "pratica_clienti");
  auto controparti = first_parties(db, "pratica_controparti");
  auto party = [](const std::map<std::int64_t, jinja::Value>& m, std::int64_t id) {
    auto it = m.find(id);
    return it == m.end() ? jinja::Value(nullptr) : it->second;
  };
  jinja::List out;
  for (const auto& p : fo::form_pratiche(db))
    out.push_back(jinja::Map{{"id", p.id},
                             {"numero", p.numero},
                             {"in_corso", p.in_corso},
                             {"curia", p.curia ? jinja::Value(*p.curia) : jinja::Value(nullptr)},
                             {"cliente", party(clienti, p.id)},
                             {"controparte", party(controparti, p.id)}});
  return jinja::Value(std::move(out));
}

// What the form shows as chosen: at first the signed-in lawyer and the
// practice of the query; after a refused post, what was posted.
struct Choices {
  std::optional<std::string> avvocato_id, pratica_id, cliente_id, controparte_id, terzo_id;
};

Choices posted_choices(const web::Request& req) {
  return {req.form_value("avvocato_id"), req.form_value("pratica_id"), req.form_value("cliente_id"),
          req.form_value("controparte_id"), req.form_value("terzo_id")};
}

jinja::Value choices_value(Ctx& c, const Choices& s) {
  auto person = [&c](const std::optional<std::string>& raw) {
    auto id = raw ? web::parse_int(*raw) : std::nullopt;
    return person_choice(id ? persone_table().get(c.db, *id) : std::nullopt);
  };
  return jinja::Map{{"avvocato_id", s.avvocato_id.value_or("")},
                    {"pratica_id", s.pratica_id.value_or("")},
                    {"cliente", person(s.cliente_id)},
                    {"controparte", person(s.controparte_id)},
                    {"terzo", person(s.terzo_id)}};
}

web::Response generation_page(Ctx& c, const std::string& relpath, const Choices& chosen, jinja::Value errore,
                              int status) {
  bool upload = relpath == kUpload;
  std::string filename = "Template esterno (upload)", template_path;
  if (!upload) {
    template_path = fo::resolve_template(fo::library_dir(c.app.settings), relpath).string();
    filename = final_name(relpath);
  }
  jinja::Map ctx{{"filename", filename},
                 {"template_path", template_path},
                 {"persone", jinja::Value(std::shared_ptr<const jinja::Object>(std::make_shared<LazyPersone>(c.app)))},
                 {"avvocati", avvocati_value(c.db)},
                 {"pratiche", pratiche_value(c.db)},
                 {"current_user_id", c.me().id},
                 {"upload", upload},
                 {"relpath", relpath},
                 {"action", genera_url(relpath)},
                 {"scelte", choices_value(c, chosen)},
                 {"errore", std::move(errore)}};
  return c.page("formulario_genera.html", std::move(ctx), status);
}

// ---- generation -------------------------------------------------------------

struct Source {
  fs::path path;
  fo::Format format;
};

// A template sent with the post wins over the relpath; it is kept as a
// one-off copy and used from there.
Source template_source(Ctx& c, const std::string& relpath) {
  auto file = c.req.file("template_file");
  if (file && !file->filename.empty()) {
    auto copy = fo::store_oneoff(fo::oneoff_dir(c.app.settings), file->filename,
                                 [&file](const fs::path& to) { file->save_to(to); });
    return {copy.path, copy.format};
  }
  if (relpath == kUpload) throw web::HttpError(400, "Devi caricare un file .docx o .odt da usare come template.");
  fs::path path = fo::resolve_template(fo::library_dir(c.app.settings), relpath);
  auto format = fo::format_of(final_name(relpath));
  if (!format) throw web::HttpError(400, "Sono supportati solo template .docx o .odt.");
  return {path, *format};
}

std::string read_template(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) throw fo::FillError("Il file del modello non può essere letto.");
  if (size > kMaxTemplateBytes) throw fo::FillError("Il file del modello è troppo grande per essere elaborato.");
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw fo::FillError("Il file del modello non può essere letto.");
  return bytes;
}

// A template the engine cannot process: 500, with the tag and its place.
web::Response template_failure(Ctx& c, const std::string& relpath, const fo::FillError& e) {
  std::string message = e.what();
  if (wants_json(c.req)) return web::Response::json(Json{{"detail", message}}, 500);
  jinja::Map errore{{"messaggio", message}, {"parte", e.part}, {"posizione", e.place}, {"tag", e.tag}};
  return generation_page(c, relpath, posted_choices(c.req), jinja::Value(std::move(errore)), 500);
}

// A large template is filled by a job: its page shows that the document is
// being made, then hands it over. A failure is told there, with the way
// back to the form and its practice.
web::Response generate_as_job(Ctx& c, const std::string& relpath, const Source& source,
                              fo::GenerationRecords records, platform::util::DateTime now) {
  std::string back = genera_url(relpath);
  if (auto p = c.req.form_value("pratica_id"); p && !p->empty())
    back += "?pratica_id=" + platform::http::percent_encode(*p);
  jobs::Spec job("documento", "Generazione del documento", back, "Torna al modulo");
  job.touches = jobs::Touches::nothing;  // the records were read by the request
  job.work = [source, records = std::move(records), now](Progress& progress) {
    progress.step("Compilazione del documento da " + source.path.filename().string());
    jobs::Outcome done;
    try {
      done.download = fo::fill_document(source.format, read_template(source.path), records, now);
    } catch (const fo::FillError& e) {
      throw jobs::Failure(e.what(), 500);
    }
    done.download_type = fo::media_type(source.format);
    done.download_name = fo::output_name(now, source.format);
    return done;
  };
  return jobs::start_for_page(c, std::move(job));
}

web::Response generate(Ctx& c, const std::string& relpath) {
  Source source = template_source(c, relpath);
  const auto& req = c.req;
  fo::GenerationChoice choice{req.form_value("avvocato_id"),    req.form_value("cliente_id"),
                              req.form_value("controparte_id"), req.form_value("terzo_id"),
                              req.form_value("pratica_id"),     req.query_value("pratica_id")};
  fo::GenerationRecords records = fo::find_generation_records(c.db, choice);
  platform::util::DateTime now = platform::util::local_now();
  std::error_code size_error;
  auto size = fs::file_size(source.path, size_error);
  if (!wants_json(c.req) && !size_error && size >= kLargeTemplateBytes)
    return generate_as_job(c, relpath, source, std::move(records), now);
  std::string filled;
  try {
    filled = fo::fill_document(source.format, read_template(source.path), records, now);
  } catch (const fo::FillError& e) {
    return template_failure(c, relpath, e);
  }
  return web::Response::download(std::move(filled), fo::media_type(source.format), fo::output_name(now, source.format));
}

// ---- routes -------------------------------------------------------------------

// The templates the signed-in user may remove: an administrator all of
// them, anyone else those they uploaded.
jinja::Value removable_value(Ctx& c) {
  jinja::Map m;
  if (!c.admin())
    for (const auto& relpath : fo::uploaded_by(c.db, c.me().id)) m.set(relpath, true);
  return jinja::Value(std::move(m));
}

web::Response home_page(Ctx& c) {
  fs::path library = fo::library_dir(c.app.settings);
  auto entries = fo::list_templates(library);
  auto pratica = pratica_named(c, c.req.query_value("pratica_id"));
  jinja::Map ctx{{"templates", fo::templates_value(entries)},
                 {"grouped", fo::grouped_value(fo::group_templates(entries))},
                 {"formulario_dir", fs::absolute(library).string()},
                 {"elimina_tutti", c.admin()},
                 {"eliminabili", removable_value(c)}};
  ctx.set("pratica", pratica ? jinja::Value(jinja::Map{{"id", pratica->id}, {"numero", pratica->numero}})
                             : jinja::Value(nullptr));
  return c.page("formulario_home.html", std::move(ctx));
}

web::Response open_template(Ctx& c, const std::string& relpath) {
  fs::path path = fo::resolve_template(fo::library_dir(c.app.settings), relpath);
  std::string name = final_name(relpath);
  auto format = fo::format_of(name);
  return web::Response::send_file(path, format ? fo::media_type(*format) : "application/octet-stream", name);
}

web::Response template_get(Ctx& c) {
  Target t = split_target(c.req.path_str("rest"));
  if (t.action == "apri") return open_template(c, t.relpath);
  if (t.action == "genera") {
    Choices first;
    first.avvocato_id = std::to_string(c.me().id);
    first.pratica_id = c.req.query_value("pratica_id");
    return generation_page(c, t.relpath, first, nullptr, 200);
  }
  throw web::HttpError::not_found();
}

web::Response template_post(Ctx& c) {
  Target t = split_target(c.req.path_str("rest"));
  if (t.action == "genera") return generate(c, t.relpath);
  if (t.action == "apri") throw web::HttpError(405, "Method Not Allowed");
  throw web::HttpError::not_found();
}

web::Response upload_template(Ctx& c) {
  auto file = c.req.file("template_file");
  std::string relpath = fo::store_in_library(fo::library_dir(c.app.settings), file ? file->filename : "",
                                             [&file](const fs::path& to) { file->save_to(to); });
  fo::record_upload(c.db, relpath, c.me().id);
  c.db.commit();
  std::string to = genera_url(relpath);
  // Chosen from a practice's page: the form opens with that practice.
  if (auto p = pratica_named(c, c.req.form_value("pratica_id"))) to += "?pratica_id=" + std::to_string(p->id);
  return web::Response::redirect(to, 303);
}

// A template that crashes or exhausts whoever fills it must not stay in
// the library: its uploader or an administrator removes it.
web::Response delete_template(Ctx& c) {
  std::string relpath = *c.req.text("relpath");
  fs::path library = fo::library_dir(c.app.settings);
  if (!c.admin() && fo::uploader_of(c.db, relpath) != c.me().id)
    throw web::HttpError(403, "Solo chi ha caricato il modello o un amministratore può eliminarlo.");
  fo::TemplateEntry removed = fo::remove_template(library, relpath);
  fo::forget_upload(c.db, relpath);
  c.db.commit();
  std::string to = "/formulario";
  if (auto p = pratica_named(c, c.req.form_value("pratica_id"))) to += "?pratica_id=" + std::to_string(p->id);
  auto res = web::Response::redirect(to, 303);
  set_flash(res, "Modello «" + removed.name + "» eliminato dalla biblioteca.");
  return res;
}

void mount_formulario(Routes& r) {
  r.get("/formulario", home_page);
  // A template may be a large document with images: room for the 64 MiB the library takes.
  constexpr std::size_t kTemplateUpload = 65u << 20;
  r.post("/formulario/upload_template", upload_template).runs_long().max_body(kTemplateUpload);
  r.post("/formulario/delete_template", {web::form("relpath", web::Kind::Text, web::required)}, delete_template)
      .runs_long();  // the library folder and the database
  r.get("/formulario/templates/{rest:path}", template_get);
  // Filling a document is the heaviest work anyone can ask for (each one
  // bounded by its DocumentLimits): two at a time, on a pool of their own,
  // so that sign-ins and pages never wait behind them.
  r.post("/formulario/templates/{rest:path}", template_post)
      .runs_long_in("documenti", 2)
      .max_body(kTemplateUpload);
}

void declare_formulario(App& app) {
  app.nav_areas.push_back({60, "/formulario", "Formulario", "Modelli di atti e documenti."});
  // One-off uploads are never read again once their document is sent.
  const config::AppSettings* settings = &app.settings;
  app.startup_tasks.push_back({"Pulizia dei modelli caricati una tantum", [settings] {
                                 formulario::remove_old_oneoffs(formulario::oneoff_path(*settings));
                               }});
}

}  // namespace

Module templates_module() {
  return {"formulario", {formulario::template_uploads_table()}, declare_formulario, mount_formulario};
}

}  // namespace novatrio
