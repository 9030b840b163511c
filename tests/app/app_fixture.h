#pragma once
// The whole application on a temporary installation and resource folder,
// served in-process; the page templates are the repository's own.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "app/core/app.h"
#include "app/office/office.h"
#include "app/core/auth.h"
#include "app/core/config/startup.h"
#include "app/registry/models_registry.h"
#include "app/core/system.h"
#include "testkit.h"

namespace apptest {

inline const char* kAdminEmail = "admin@studio.test";
inline const char* kAdminPassword = "Amministratore-1";
inline const char* kNewUserPassword = "NuovoUtente-2";
inline const char* kSessionKey = "chiave-di-prova-per-la-sessione-0123456789-abcdefghij";

struct AppFixture {
  testkit::TempDir tmp;
  platform::web::Router router;
  std::unique_ptr<novatrio::App> app;
  std::unique_ptr<testkit::TestServer> server;
  std::vector<std::vector<std::string>> launched;
  novatrio::Launcher previous_launcher;

  explicit AppFixture(const std::string& extra_yaml = "") {
    namespace fs = std::filesystem;
    fs::path home = tmp.path() / "home";
    fs::path res = tmp.path() / "resources";
    // The resource folder holds only what the program ships (no app.yaml):
    // the installation's own file is the configuration, as in real use.
    fs::create_directories(res / "app");
    fs::create_directories(home / "config");
    fs::path src = NOVATRIO_SOURCE_DIR;
    fs::create_directory_symlink(src / "resources" / "app" / "templates", res / "app" / "templates");
    fs::create_directory_symlink(src / "resources" / "app" / "static", res / "app" / "static");
    std::ofstream(home / "config" / "app.yaml")
        << "server:\n  host: 127.0.0.1\n  port: 8000\n"
        << "paths:\n  db_path: " << (home / "novatrio.db").string()
        << "\n  attachments_dir: " << (home / "allegati").string() << "\n"
        << "app:\n  name: Novatrio\n  version: 1.2.3\n  open_browser: false\n"
        << "security:\n  session_secret_key: " << kSessionKey << "\n  initial_admin_email: " << kAdminEmail
        << "\n  initial_admin_password: " << kAdminPassword << "\n  new_user_password: " << kNewUserPassword
        << "\n  stored_password_key: 0123456789abcdef0123456789ABCDEF\n"
        << extra_yaml;
    setenv("NOVATRIO_HOME", home.c_str(), 1);
    setenv("NOVATRIO_RESOURCES", res.c_str(), 1);
    novatrio::set_password_cost(4);
    previous_launcher = novatrio::desktop_launcher();
    novatrio::set_desktop_launcher([this](const std::vector<std::string>& argv) { launched.push_back(argv); });
    // The launcher's own reading of the configuration.
    auto cfg = novatrio::config::load_startup_config();
    app = novatrio::build_application(router, cfg.settings, cfg.db_path);
    platform::web::ServerOptions o;
    o.session_key = kSessionKey;
    // Every test client comes from 127.0.0.1: crowds of colleagues are
    // played by one address.
    o.max_connections_per_address = o.max_connections;
    server = std::make_unique<testkit::TestServer>(router, o);
  }
  ~AppFixture() {
    server.reset();
    novatrio::set_desktop_launcher(previous_launcher);
  }

  testkit::Client client() const { return server->client(); }

  // A client signed in with the given credentials (the admin by default).
  testkit::Client signed_in(const std::string& email = kAdminEmail, const std::string& password = kAdminPassword) {
    auto c = client();
    c.get("/login");
    auto r = c.post_form("/login", {{"email", email}, {"password", password}});
    if (r.status != 303) throw std::runtime_error("sign-in failed: " + std::to_string(r.status));
    return c;
  }

  platform::sql::Session db() { return app->db->session(); }
};

// A practice with only its number; gives back its id.
inline std::int64_t new_pratica(AppFixture& f, std::int64_t numero) {
  auto db = f.db();
  novatrio::Pratica p;
  p.numero = numero;
  novatrio::pratiche_table().insert(db, p);
  db.commit();
  return p.id;
}

// A second user, no administrator, who signs in as kColleague with
// kColleaguePassword; gives back the id.
inline const char* kColleague = "collega@studio.test";
inline const char* kColleaguePassword = "Collega-1";
inline std::int64_t add_colleague(AppFixture& f) {
  auto db = f.db();
  novatrio::Utente u;
  u.email = kColleague;
  u.password_hash = novatrio::hash_password(kColleaguePassword);
  novatrio::utenti_table().insert(db, u);
  db.commit();
  return u.id;
}

}  // namespace apptest
