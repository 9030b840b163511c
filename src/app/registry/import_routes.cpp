// Uploads of the previous programs' XML exports: the people and the
// practices (the invoices' route, in accounting, shares the upload checks).
// Each file is checked for size, then imported by a job whose page shows
// how far it has got and leads to the list with the outcome.
#include "app/registry/import_routes.h"

#include "app/registry/import_persone.h"
#include "app/registry/import_pratiche.h"
#include "app/registry/import_xml.h"
#include "app/core/app.h"
#include "app/core/jobs_routes.h"
#include "app/core/registry.h"
#include "platform/http/multipart.h"
#include "platform/http/utf8.h"
#include "platform/web/error.h"

namespace novatrio::import_routes {

namespace web = platform::web;
using xml_import::XmlError;

std::string invalid(const std::string& reason) { return "XML non valido: " + reason; }

web::FilePtr required_file(const Ctx& c) {
  web::FilePtr f = c.req.file("file");
  if (!f) throw web::HttpError(400, "Nessun file inviato: scegli il file XML da importare.");
  if (f->size > xml_import::kMaxFileBytes) throw web::HttpError(400, invalid(xml_import::too_large_message()));
  return f;
}

namespace {

bool named_xml(const std::string& filename) {
  return filename.size() >= 4 && ascii_lower(filename.substr(filename.size() - 4)) == ".xml";
}

std::string count(std::int64_t n) { return std::to_string(n); }

}  // namespace

web::Response persone(Ctx& c) {
  web::FilePtr f = c.req.file("file");
  if (!f || !named_xml(f->filename)) return web::Response::redirect("/persone?import_error=1", 303);
  if (f->size > xml_import::kMaxFileBytes) return web::Response::redirect("/persone?import_error=2", 303);
  App& app = c.app;
  jobs::Spec job("import_persone", "Importazione delle persone", "/persone", "Torna alle persone");
  job.work = [&app, f](Progress& progress) {
    auto db = app.db->session();
    PersoneImport n;
    try {
      n = import_persone_xml(db, f->bytes(), progress);
    } catch (const XmlError&) {
      return jobs::go_to("/persone?import_error=2");
    }
    std::string to = "/persone?import_ok=1&created=" + count(n.created) + "&reused=" + count(n.reused);
    if (n.dropped_addresses) to += "&dropped=" + count(n.dropped_addresses);
    return jobs::go_to(to);
  };
  return jobs::start_for_page(c, std::move(job));
}

web::Response pratiche_page(Ctx& c) { return c.page("pratiche_import_xml.html", {}); }

web::Response pratiche(Ctx& c) {
  web::FilePtr f = required_file(c);
  App& app = c.app;
  jobs::Spec job("import_pratiche", "Importazione delle pratiche", "/pratiche/import_xml", "Torna all'importazione");
  job.work = [&app, f, me = c.me()](Progress& progress) {
    auto db = app.db->session();
    try {
      PraticheImport n = import_pratiche_xml(db, me, f->filename, f->bytes(), progress);
      return jobs::go_to("/pratiche?import_ok=1&created=" + count(n.created) +
                                       "&skipped=" + count(n.skipped_existing));
    } catch (const XmlError& e) {
      throw jobs::Failure(invalid(e.what()));
    }
  };
  return jobs::start_for_page(c, std::move(job));
}

}  // namespace novatrio::import_routes
