// Uploads of the previous programs' XML exports: the people and the
// practices (the invoices' route, in accounting, shares the upload checks). Each file is read whole, checked for size before that,
// and imported in one transaction.
#include "app/registry/import_routes.h"

#include "app/registry/import_persone.h"
#include "app/registry/import_pratiche.h"
#include "app/registry/import_xml.h"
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
  PersoneImport n;
  try {
    n = import_persone_xml(c.db, f->bytes());
  } catch (const XmlError&) {
    return web::Response::redirect("/persone?import_error=2", 303);
  }
  std::string to = "/persone?import_ok=1&created=" + count(n.created) + "&reused=" + count(n.reused);
  if (n.dropped_addresses) to += "&dropped=" + count(n.dropped_addresses);
  return web::Response::redirect(to, 303);
}

web::Response pratiche_page(Ctx& c) { return c.page("pratiche_import_xml.html", {}); }

web::Response pratiche(Ctx& c) {
  web::FilePtr f = required_file(c);
  try {
    PraticheImport n = import_pratiche_xml(c.db, c.me(), f->filename, f->bytes());
    return web::Response::redirect(
        "/pratiche?import_ok=1&created=" + count(n.created) + "&skipped=" + count(n.skipped_existing), 303);
  } catch (const XmlError& e) {
    throw web::HttpError(400, invalid(e.what()));
  }
}

}  // namespace novatrio::import_routes
