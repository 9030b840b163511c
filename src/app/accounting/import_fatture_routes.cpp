// The upload of the previous program's invoice export.
#include "app/accounting/import_fatture.h"
#include "app/core/app.h"
#include "app/core/jobs_routes.h"
#include "app/registry/import_routes.h"
#include "app/registry/import_xml.h"
#include "platform/http/multipart.h"
#include "platform/web/error.h"

namespace novatrio {

namespace web = platform::web;

namespace {

web::Response fatture(Ctx& c) {
  web::FilePtr f = import_routes::required_file(c);
  jobs::Spec job("import_fatture", "Importazione delle fatture", "/contabilita/fatture", "Torna alle fatture");
  job.work = [&app = c.app, f](Progress& progress) {
    auto db = app.db->session();
    try {
      FattureImport n = _import_fatture_from_xml(db, f->bytes(), progress);
      return jobs::go_to("/contabilita/fatture?import_ok=1&imported=" + std::to_string(n.imported) +
                                       "&skipped=" + std::to_string(n.skipped));
    } catch (const xml_import::XmlError& e) {
      throw jobs::Failure(import_routes::invalid(e.what()));
    }
  };
  return jobs::start_for_page(c, std::move(job));
}

}  // namespace

void mount_import_fatture(Routes& r) {
  r.post("/contabilita/fatture/import_xml", fatture).runs_long().max_body(import_routes::kUploadLimit);
}

}  // namespace novatrio
