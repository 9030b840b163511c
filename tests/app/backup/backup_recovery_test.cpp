// A restore in place of the running server killed at each of its steps,
// then the program started again on the same installation: the office
// comes back whole (as before the restore, or as the archive had it),
// never empty, and the console says which.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/backup/backup.h"
#include "app/backup/backup_detail.h"
#include "app/backup/backup_live.h"
#include "app_fixture.h"

using apptest::AppFixture;
namespace fs = std::filesystem;

namespace {

// Thrown by the step hook: nothing in the restore catches it, so the
// folders stay as a kill at that step leaves them.
struct Killed {};

// The launcher's start on the installation the environment names, up to
// the point where it listens.
struct Started {
  platform::web::Router router;
  std::unique_ptr<novatrio::App> app;
  std::unique_ptr<testkit::TestServer> server;
  std::string console;

  Started() {
    testing::internal::CaptureStdout();
    try {
      auto cfg = novatrio::recover_and_load_startup_config();
      app = novatrio::build_application(router, cfg.settings, cfg.db_path);
      novatrio::run_startup_event(*app);
    } catch (...) {
      console = testing::internal::GetCapturedStdout();
      throw;
    }
    console = testing::internal::GetCapturedStdout();
    platform::web::ServerOptions o;
    o.session_key = apptest::kSessionKey;
    server = std::make_unique<testkit::TestServer>(router, o);
  }
  ~Started() { server.reset(); }

  testkit::Client signed_in() const {
    auto c = server->client();
    c.get("/login");
    auto r = c.post_form("/login", {{"email", apptest::kAdminEmail}, {"password", apptest::kAdminPassword}});
    if (r.status != 303) throw std::runtime_error("sign-in failed: " + std::to_string(r.status));
    return c;
  }
};

std::vector<std::string> cognomi(novatrio::App& app) {
  std::vector<std::string> out;
  auto s = app.db->session();
  for (const auto& r : s.query("SELECT cognome FROM persone ORDER BY id")) out.push_back(r.get<std::string>(0));
  return out;
}

TEST(BackupRecovery, ARestoreKilledAtAnyStepComesBackWholeAtTheNextStart) {
  std::vector<std::string> steps;
  for (std::size_t kill_at = 0;; ++kill_at) {
    AppFixture f;
    const fs::path home = f.app->settings.work_dir;
    const std::string app_yaml = testkit::read_file(home / "config" / "app.yaml");
    auto c = f.signed_in();
    ASSERT_EQ(c.post_form("/persone/new", {{"cognome", "Archiviata"}}).status, 303);
    const novatrio::LiveDatabase live = novatrio::live_database(*f.app);
    const std::string name = novatrio::create_backup(home, std::nullopt, std::nullopt, &live).filename().string();
    ASSERT_EQ(c.post_form("/persone/new", {{"cognome", "Successiva"}}).status, 303);

    std::size_t step = 0;
    std::string killed_after;
    novatrio::backup_detail::restore_step_hook = [&](const std::string& s) {
      if (step == steps.size()) steps.push_back(s);
      if (step++ == kill_at) {
        killed_after = s;
        throw Killed{};
      }
    };
    bool done = false;
    try {
      novatrio::restore_in_place(*f.app, name);
      done = true;
    } catch (const Killed&) {
    }
    novatrio::backup_detail::restore_step_hook = nullptr;
    if (done) break;
    // The process ends there.
    f.server.reset();
    f.app.reset();

    std::unique_ptr<Started> again;
    ASSERT_NO_THROW(again = std::make_unique<Started>()) << "killed after " << killed_after;
    const bool committed =
        std::find(steps.begin(), steps.end(), "committed") - steps.begin() <= static_cast<std::ptrdiff_t>(kill_at);
    const std::vector<std::string> archived{"Archiviata"}, before{"Archiviata", "Successiva"};
    EXPECT_EQ(cognomi(*again->app), committed ? archived : before) << "killed after " << killed_after;
    const std::string said = committed ? "completato ora" : "annullato, la cartella di lavoro è tornata com'era";
    EXPECT_NE(again->console.find("[Novatrio] Ripristino dal backup '" + name + "' interrotto"), std::string::npos)
        << again->console;
    EXPECT_NE(again->console.find(said), std::string::npos) << "killed after " << killed_after;
    // The installation's secrets are its own still: nothing was made anew.
    EXPECT_EQ(testkit::read_file(home / "config" / "app.yaml"), app_yaml) << "killed after " << killed_after;
    EXPECT_EQ(again->console.find("Impostazioni di sicurezza generate"), std::string::npos) << again->console;
    EXPECT_EQ(again->server->client().get("/api/v1/health").status, 200);
    auto page = again->signed_in().get("/persone");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Archiviata"), std::string::npos) << "killed after " << killed_after;
    for (const auto& e : fs::directory_iterator(home))
      EXPECT_FALSE(e.path().filename().string().starts_with(".novatrio-restore-")) << e.path();
    for (const auto& e : fs::directory_iterator(home.parent_path()))
      EXPECT_EQ(e.path().filename().string().find("_RESTORE_TMP_"), std::string::npos) << e.path();
  }
  for (const char* s : {"moved out config", "moved out novatrio.db", "moving in", "moved in config",
                        "moved in novatrio.db", "database settled", "committed"})
    EXPECT_NE(std::find(steps.begin(), steps.end(), s), steps.end()) << s;
}

}  // namespace
