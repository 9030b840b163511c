#include "app/application.h"

#include "app/config/locations.h"

namespace novatrio {

namespace web = platform::web;

void build_application(web::Router& router, const config::AppSettings& settings) {
  router.get("/", [](web::Request&) { return web::Response::redirect("/ui", 307); });
  router.get("/ui", [settings](web::Request&) {
    return web::Response::html("<!doctype html><html lang=\"it\"><head><meta charset=\"utf-8\"><title>" + settings.title() +
                               "</title></head><body><h1>" + settings.name + "</h1><p>Versione " + settings.version +
                               "</p></body></html>");
  });
  router.static_files("/static", (config::resource_dir() / "app" / "static").string());
}

}  // namespace novatrio
