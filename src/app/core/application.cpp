
#include "app/core/app.h"
#include "app/core/auth.h"
#include "app/core/config/locations.h"
#include "app/core/error_pages.h"
#include "app/core/handler.h"
#include "app/core/routes.h"
#include "app/core/module.h"
#include "app/core/private_files.h"
#include "app/core/system.h"
#include "platform/util/log.h"
#include "platform/web/static_files.h"

namespace novatrio {

namespace web = platform::web;
namespace fs = std::filesystem;
namespace util = platform::util;

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

void run_tasks(const std::vector<StartupTask>& tasks) {
  for (const auto& t : tasks) {
    try {
      t.run();
    } catch (const std::exception& e) {
      platform::util::log_debug(t.name + " non riuscito: " + e.what());
    }
  }
}

// Static and template folders with their console report and fallbacks.
void choose_folders(App& app) {
  fs::path resources = config::resource_dir();
  app.static_dir = resources / "app" / "static";
  app.template_dir = resources / "app" / "templates";
  bool static_ok = fs::is_directory(app.static_dir);
  bool templates_ok = fs::is_directory(app.template_dir);
  util::log_debug("Static dir: " + app.static_dir.string() + " (exists: " + py_bool(static_ok) + ")");
  util::log_debug("Template dir: " + app.template_dir.string() + " (exists: " + py_bool(templates_ok) + ")");
  if (templates_ok) {
    int count = 0;
    for (const auto& e : fs::directory_iterator(app.template_dir))
      if (e.path().extension() == ".html") ++count;
    util::log_debug("Templates trovati: " + std::to_string(count));
    for (const char* name : {"utilita_hub.html", "chat.html"}) {
      bool found = fs::exists(app.template_dir / name);
      util::log_debug(std::string(found ? "✓ " : "✗ ") + name + (found ? " TROVATO" : " MANCANTE"));
    }
  }
  // The fallbacks sit beside the executable's resources in an installed layout.
  fs::path beside = resources / "app";
  if (!static_ok) {
    app.static_dir = beside / "static";
    util::log_debug("Fallback static: " + app.static_dir.string());
  }
  if (!templates_ok) {
    app.template_dir = beside / "templates";
    util::log_debug("Fallback templates: " + app.template_dir.string());
  }
}

std::string work_dir_url(const fs::path& work_dir) {
  std::string s = work_dir.string();
  for (char& c : s)
    if (c == '\\') c = '/';
  return "file:///" + s;
}

web::Response home_page(Ctx& c) {
  App& app = c.app;
  jinja::Map ctx;
  ctx.set("work_dir", app.settings.work_dir.string());
  ctx.set("work_dir_url", work_dir_url(app.settings.work_dir));
  ctx.set("version_installed", app.settings.version);
  ctx.set("version_latest", app.settings.version);
  ctx.set("admin_ok", admin_ok(c.db, app.settings.security.initial_admin_email));
  for (const char* flag : {"email_ok", "pec_ok", "contabilita_ok"}) ctx.set(flag, false);
  for (const auto& [name, compute] : app.home_flags) ctx.set(name, compute(c.db));
  std::string ip = banner_server_ip();
  util::log_debug("IP calcolato per banner: " + ip);
  ctx.set("server_ip", ip);
  return c.page("ui.html", std::move(ctx));
}

// The vendor files (Bootstrap, Chart.js, FullCalendar) keep their names
// from one release to the next, so they cannot be cached for ever: a week,
// then revalidated by ETag, spares the repeat requests of every page while
// an upgrade reaches the browsers within days. The program's own files are
// revalidated each time.
constexpr const char* kVendorCaching = "public, max-age=604800";

void serve_static(web::Router& router, const fs::path& static_dir) {
  auto vendor = std::make_shared<web::StaticFiles>(static_dir / "vendor");
  router.get("/static/vendor/{relpath:path}", [vendor](web::Request& req) {
    web::Response r = vendor->serve(req);
    for (auto& [name, value] : r.headers)
      if (name == "Cache-Control") value = kVendorCaching;
    return r;
  }).on_loop();
  router.static_files("/static", static_dir.string());
}

}  // namespace

void mount_home(Routes& r) {
  r.get("/", [](Ctx&) { return web::Response::redirect("/ui", 307); }, Access::anyone).on_loop();
  r.get("/ui", home_page);
  r.get("/api/upgrade-check", [](Ctx& c) {
    return web::Response::json(upgrade_check(c.app.settings.version, c.app.settings.latest_info_url));
  }, Access::anyone).runs_long();
  r.post("/api/open-work-dir", [](Ctx& c) { return web::Response::json(open_work_dir(c.app.settings.work_dir)); })
      .runs_long();
}

namespace {

jinja::Value nav_value(std::vector<NavEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
  jinja::List out;
  for (const auto& e : entries)
    out.push_back(jinja::Map{{"href", e.href},
                             {"label", e.label},
                             {"description", e.description},
                             {"admin_only", e.admin_only},
                             {"children", nav_value(e.children)}});
  return jinja::Value(std::move(out));
}

}  // namespace

std::unique_ptr<App> assemble_application(web::Router& router, config::AppSettings settings, const fs::path& db_path,
                                          const std::vector<Module>& modules) {
  auto app = std::make_unique<App>();
  app->settings = std::move(settings);
  // Database module: the file's folder, the pool.
  app->db = std::make_unique<Database>(db_path, std::chrono::milliseconds(app->settings.db_busy_timeout_ms));
  // Application module: the attachments root and the work folder.
  create_private_directories(app->settings.attachments_dir);
  app->settings.work_dir = fs::canonical(fs::absolute(app->settings.attachments_dir)).parent_path();
  // Every module declares itself; then the tables that do not exist are
  // created (twice is harmless) and the start-up tasks run.
  for (const auto& m : modules) {
    app->tables.insert(app->tables.end(), m.tables.begin(), m.tables.end());
    if (m.upgrade) app->upgrades.push_back(m.upgrade);
    if (m.declare) m.declare(*app);
  }
  init_db(*app->db, app->tables, app->upgrades, app->settings.attachments_dir);
  init_db(*app->db, app->tables, app->upgrades, app->settings.attachments_dir);
  run_tasks(app->startup_tasks);
  choose_folders(*app);
  serve_static(router, app->static_dir);
  app->renderer = std::make_unique<Renderer>(app->template_dir, app->settings.name, app->settings.title(),
                                             app->settings.version);
  app->renderer->env().add_global("nav_areas", nav_value(app->nav_areas));
  app->renderer->env().add_global("nav_settings", nav_value(app->nav_settings));
  if (platform::pdf::find_weasyprint(app->settings.weasyprint_path)) {
    platform::pdf::WeasyPrintOptions pdf;
    pdf.program = app->settings.weasyprint_path;
    app->pdf = std::make_shared<platform::pdf::WeasyPrintRenderer>(pdf);
  }
  install_error_pages(*app, router);
  Routes routes(router, *app);
  for (const auto& m : modules)
    if (m.mount) m.mount(routes);
  return app;
}

void run_startup_event(App& app) { run_tasks(app.startup_actions); }

void open_home_in_browser(const App& app) {
  if (app.settings.open_browser) open_browser(app.settings.browser_url() + "/ui");
}

}  // namespace novatrio
