#pragma once
// The assembled application: settings, database, renderer and the hook
// lists that later areas extend.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "app/core/config/settings.h"
#include "app/core/database.h"
#include "app/core/models.h"
#include "app/core/render.h"
#include "platform/pdf/pdf.h"
#include "platform/util/rate_limit.h"
#include "platform/util/work_queue.h"
#include "platform/web/router.h"

namespace novatrio {

struct Pratica;

struct StartupTask {
  std::string name;
  std::function<void()> run;
};

// Counters that slow down password guessing and reset floods; in memory,
// lost with the process.
struct Throttles {
  using Limiter = platform::util::RateLimiter;
  Limiter login_by_email{10, std::chrono::minutes(15)};
  Limiter login_by_client{10, std::chrono::minutes(15)};
  Limiter reset_by_email{1, std::chrono::minutes(15)};
  Limiter reset_by_client{10, std::chrono::hours(1)};
};

// An entry of the menu (and of the home page's quick links), placed by position.
struct NavEntry {
  int position = 0;
  std::string href;
  std::string label;
  std::string description = {};
  bool admin_only = false;
  std::vector<NavEntry> children = {};
};

// A section another area adds to a page: it sets its values in the page's
// context. `id` is the record the page shows (none on a new record's form,
// nor on a page of no record).
using PageSection = std::function<void(platform::sql::Session& db, const platform::web::Request& req,
                                       std::optional<std::int64_t> id, jinja::Map& ctx)>;

struct App {
  config::AppSettings settings;
  std::unique_ptr<Database> db;
  std::unique_ptr<Renderer> renderer;
  // HTML to PDF; null when no converter was found at start-up.
  std::shared_ptr<platform::pdf::PdfRenderer> pdf;
  std::filesystem::path static_dir;
  std::filesystem::path template_dir;
  // Run once the tables exist (schema upgrades, default records).
  std::vector<StartupTask> startup_tasks;
  // Run just before connections are accepted (automatic backup).
  std::vector<StartupTask> startup_actions;
  // Run after a practice is created and committed.
  std::vector<std::function<void(platform::sql::Session&, const Pratica&)>> pratica_created_hooks;
  // Run after a practice was deleted and committed (what hung on it, its
  // chat channels included, went with it).
  std::vector<std::function<void(std::int64_t pratica_id)>> pratica_deleted_hooks;
  // Run after a user is created and committed.
  std::vector<std::function<void(platform::sql::Session&, const Utente&)>> user_created_hooks;
  // Run after a user's password changed or the user was deactivated, once
  // committed: whatever still carries the user's earlier access (tokens,
  // open chat connections) ends it.
  std::vector<std::function<void(std::int64_t user_id)>> user_access_revoked_hooks;
  // Run after a restore replaced the database: state kept outside it (tokens,
  // live chat sets) no longer names the same users and records.
  std::vector<std::function<void()>> restore_completed_hooks;
  // The sections of the practice and person pages beyond the registry's own.
  std::vector<PageSection> pratica_page_sections;
  std::vector<PageSection> persona_page_sections;
  // The sections of an invoice's detail page beyond accounting's own.
  std::vector<PageSection> fattura_page_sections;
  // The sections of the deadline calculator's page (the calendar's "add to the practice").
  std::vector<PageSection> termini_page_sections;
  // The menu's areas and its settings entries, as the modules declared them.
  std::vector<NavEntry> nav_areas;
  std::vector<NavEntry> nav_settings;
  // Readiness flags of the home page beyond admin_ok, each with its name.
  std::vector<std::pair<std::string, std::function<bool(platform::sql::Session&)>>> home_flags;
  // Every module's tables, in creation order (a restore checks them again).
  std::vector<platform::sql::TableRef> tables;
  std::vector<Upgrade> upgrades;

  Throttles throttles;
  // Each module's own state, made by its declaration and owned by the
  // application, found by its type (null when the module is absent).
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = module_states.find(std::type_index(typeid(T)));
    return it == module_states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  void set_state(std::shared_ptr<T> s) {
    module_states[std::type_index(typeid(T))] = std::move(s);
  }
  std::map<std::type_index, std::shared_ptr<void>> module_states;
  // The guard of Access::api routes: the user of the request's bearer token,
  // or HttpError 401; installed by the REST module.
  std::function<Utente(App&, const platform::web::Request&, platform::sql::Session&)> verify_api_token;
  // Work a request hands off and does not wait for (the forgotten-password
  // mail). Declared last: it is joined first, while the rest still stands.
  platform::util::WorkQueue jobs;

  // Shorthand for a page with current_user in the context.
  platform::web::Response page(const platform::web::Request& req, const std::string& name, jinja::Map ctx,
                               int status = 200) const {
    return renderer->page(req, name, std::move(ctx), status);
  }
};

class Routes;
struct Module;

// Assembles the application of the given modules on the router. The config
// file is the one the application module's search found; the database path
// comes from its own.
std::unique_ptr<App> assemble_application(platform::web::Router& router, config::AppSettings settings,
                                          const std::filesystem::path& db_path, const std::vector<Module>& modules);
// Runs the start-up actions; nothing is served yet.
void run_startup_event(App& app);
// Opens the home page in the desktop browser when asked; called once the
// server listens, so the page never meets a refused connection.
void open_home_in_browser(const App& app);

}  // namespace novatrio
