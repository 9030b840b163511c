#include "app/core/config/settings.h"

#include <sys/stat.h>

#include "app/core/config/error.h"
#include "app/core/config/startup.h"
#include "temp_env.h"

using namespace novatrio::config;

namespace {

std::string error_of(void (*fn)()) {
  try {
    fn();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

// The staged layout: config/ is a link to app/config/.
class LauncherTest : public TempEnv {
protected:
  void SetUp() override {
    TempEnv::SetUp();
    fs::create_directory_symlink("app/config", res_ / "config");
  }
};

TEST_F(LauncherTest, ReadsHostAndPort) {
  struct Case {
    const char* yaml;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"", "127.0.0.1", 8000},
      {"# nothing but a comment\n", "127.0.0.1", 8000},
      {"server:\n  port: \"9000\"\n", "127.0.0.1", 9000},
      {"server:\n  host: 0.0.0.0\n  port: 8100\n", "0.0.0.0", 8100},
      {"server:\napp:\n  port: 9999\n", "127.0.0.1", 8000},  // app.port is the browser's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    write(embedded_app(), c.yaml);
    testing::internal::CaptureStdout();
    const LauncherSettings s = load_launcher_settings();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
  }
}

TEST_F(LauncherTest, PrefersInstallationFileAndPrintsTheSearch) {
  write(embedded_app(), "server:\n  port: 8001\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(load_launcher_settings().port, 8001);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[DEBUG] Checking production config: " + installed().string() + "\n" +
                "[DEBUG] Production config not found, using embedded\n" +
                "[DEBUG] Loading config from: " + embedded_alt().string() + "\n" +
                "[DEBUG] Config loaded - HOST: 127.0.0.1, PORT: 8001\n");

  write(installed(), "server:\n  host: 10.0.0.5\n  port: 8002\n");
  testing::internal::CaptureStdout();
  const LauncherSettings s = load_launcher_settings();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[DEBUG] Checking production config: " + installed().string() + "\n" +
                "[DEBUG] Found! Using: " + installed().string() + "\n" +
                "[DEBUG] Loading config from: " + installed().string() + "\n" +
                "[DEBUG] Config loaded - HOST: 10.0.0.5, PORT: 8002\n");
  EXPECT_EQ(s.file, installed());
}

TEST_F(LauncherTest, StopsOnBadPortOrUnreadableFile) {
  for (const char* yaml : {"server:\n  port: abc\n", "server:\n  port: 80.5\n",
                           "server:\n  port: [1]\n", "server:\n  port: 70000\n",
                           "server: 8000\n", "- a list\n", "server: {port: \n"}) {
    SCOPED_TRACE(yaml);
    write(installed(), yaml);
    testing::internal::CaptureStdout();
    EXPECT_THROW(load_launcher_settings(), ConfigError);
    testing::internal::GetCapturedStdout();
  }
  fs::remove(installed());
  testing::internal::CaptureStdout();
  EXPECT_THROW(load_launcher_settings(), ConfigError);  // no embedded file either
  testing::internal::GetCapturedStdout();
}

TEST_F(LauncherTest, StopsWithTheReadErrorWhenTheFileIsNotAFile) {
  // Each used to read as an empty file, so the server started on defaults.
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    const char* reason;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, "è una cartella, non un file"},
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "non è un file ordinario"},
      {"huge", [](const fs::path& p) { write(p, "# " + std::string(2 << 20, 'x') + "\n"); },
       "file troppo grande (oltre 1 MiB)"},
  };
  write(embedded_app(), "server:\n  port: 8001\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(installed());
    fs::create_directories(installed().parent_path());
    c.make(installed());
    const std::string expected =
        "Errore lettura configurazione: impossibile leggere " + installed().string() + ": " + c.reason;
    for (auto* load : {+[] { load_launcher_settings(); }, +[] { load_startup_config(); }}) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(error_of(load), expected);
      testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(read(embedded_app()), "server:\n  port: 8001\n");
  }
}

class SearchTest : public TempEnv {};

TEST_F(SearchTest, FollowsEachReadersOrder) {
  // Which of (installation, embedded app/config, embedded config) exist.
  struct Case {
    bool inst, app, alt;
    int db_pick, app_pick;  // index in the order tried; -1: not found
  };
  const Case cases[] = {
      {true, true, true, 0, 0},  // the installation's own file wins
      {true, false, false, 0, 0},
      {false, true, true, 1, 1},
      {false, false, true, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inst << c.app << c.alt);
    fs::remove_all(res_);
    fs::remove_all(home_);
    if (c.inst) write(installed(), "");
    if (c.app) write(embedded_app(), "");
    if (c.alt) write(embedded_alt(), "");
    const fs::path order[] = {installed(), embedded_app(), embedded_alt()};
    EXPECT_EQ(find_db_config(), order[c.db_pick]);
    if (c.app_pick < 0) {
      EXPECT_THROW(find_app_config(), ConfigError);
    } else {
      EXPECT_EQ(find_app_config(), order[c.app_pick]);
    }
  }
}

TEST_F(SearchTest, NamesEveryPlaceTriedWhenNothingIsFound) {
  EXPECT_EQ(error_of([] { find_db_config(); }),
            "Config app.yaml non trovato in:\n  1. " + installed().string() + "\n  2. " +
                embedded_app().string() + "\n  3. " + embedded_alt().string());
  EXPECT_EQ(error_of([] { find_app_config(); }),
            "Config app.yaml non trovato in:\n  1. " + installed().string() + "\n  2. " +
                embedded_app().string());
}

class AppSettingsTest : public TempEnv {};

TEST_F(AppSettingsTest, MissingSectionsTakeDefaultsAndPathsResolve) {
  write(embedded_app(),
        "paths:\n  db_path: data/novatrio.db\n  attachments_dir: /srv/studio/allegati\n"
        "updates:\n  latest_info_url: \"\"\n");
  const AppSettings s = load_app_settings(embedded_app());
  EXPECT_EQ(s.name, "Novatrio");
  EXPECT_EQ(s.title(), "Novatrio (Locale)");
  EXPECT_EQ(s.version, "0.0.0");
  EXPECT_TRUE(s.open_browser);
  EXPECT_EQ(s.browser_url(), "http://127.0.0.1:8000");
  EXPECT_EQ(s.backup_max_files, 30);
  EXPECT_EQ(s.backup_max_age_days, 30);
  EXPECT_FALSE(s.latest_info_url.has_value());
  EXPECT_EQ(s.db_path, home_ / "data" / "novatrio.db");
  EXPECT_EQ(s.attachments_dir, fs::path("/srv/studio/allegati"));
  EXPECT_EQ(s.work_dir, fs::path("/srv/studio"));
  EXPECT_EQ(load_db_path(embedded_app()), home_ / "data" / "novatrio.db");
  EXPECT_TRUE(s.security.session_secret_key.empty());
  EXPECT_EQ(s.security.initial_admin_email, "admin@novatrio.local");
}

TEST_F(AppSettingsTest, ReadsEveryKey) {
  write(embedded_app(),
        "app: {name: Studio, version: 1.2.3, open_browser: false, host: 127.0.0.2, port: '8500'}\n"
        "updates: {latest_info_url: 'http://127.0.0.1:9/latest.json'}\n"
        "backup: {max_files: 5, max_age_days: 7}\n"
        "paths: {db_path: /d/n.db, attachments_dir: /d/allegati}\n"
        "security: {session_secret_key: " + std::string(40, 's') +
            ", initial_admin_email: a@b.it, initial_admin_password: P1, new_user_password: P2,"
            " stored_password_key: " + std::string(32, 'k') + "}\n");
  const AppSettings s = load_app_settings(embedded_app());
  EXPECT_EQ(s.title(), "Studio (Locale)");
  EXPECT_EQ(s.version, "1.2.3");
  EXPECT_FALSE(s.open_browser);
  EXPECT_EQ(s.browser_url(), "http://127.0.0.2:8500");
  EXPECT_EQ(s.latest_info_url, "http://127.0.0.1:9/latest.json");
  EXPECT_EQ(s.backup_max_files, 5);
  EXPECT_EQ(s.backup_max_age_days, 7);
  EXPECT_EQ(s.security.session_secret_key, std::string(40, 's'));
  EXPECT_EQ(s.security.initial_admin_email, "a@b.it");
  EXPECT_EQ(s.security.initial_admin_password, "P1");
  EXPECT_EQ(s.security.new_user_password, "P2");
  EXPECT_EQ(s.security.stored_password_key, std::string(32, 'k'));
}

TEST_F(AppSettingsTest, StopsOnMissingPathsOrBadValues) {
  const std::string paths = "paths: {db_path: n.db, attachments_dir: allegati}\n";
  struct Case {
    std::string yaml;
    const char* needle;  // part of the message
  };
  const Case cases[] = {
      {"paths: {attachments_dir: allegati}\n", "paths.db_path"},
      {"paths: {db_path: n.db}\n", "paths.attachments_dir"},
      {"", "paths.db_path"},
      {paths + "app: {port: x}\n", "app.port"},
      {paths + "app: {open_browser: maybe}\n", "app.open_browser"},
      {paths + "backup: {max_files: -1}\n", "backup.max_files"},
      {paths + "security: {stored_password_key: short}\n", "security.stored_password_key"},
      {paths + "security: {session_secret_key: short}\n", "security.session_secret_key"},
      {paths + "app: [1, 2]\n", "'app'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    write(embedded_app(), c.yaml);
    try {
      load_app_settings(embedded_app());
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}

TEST_F(AppSettingsTest, ShippedDefaultFileWorksOnAFreshMachine) {
  const fs::path shipped = fs::path(NOVATRIO_SOURCE_DIR) / "resources/app/config/app.yaml";
  const AppSettings s = load_app_settings(shipped);
  EXPECT_EQ(s.name, "Novatrio");
  EXPECT_EQ(s.version, "0.1.0");
  EXPECT_EQ(s.db_path, home_ / "novatrio.db");
  EXPECT_EQ(s.attachments_dir, home_ / "allegati");
  EXPECT_FALSE(s.latest_info_url.has_value());
  EXPECT_TRUE(s.security.session_secret_key.empty());  // nothing secret is shipped
  EXPECT_TRUE(s.security.initial_admin_password.empty());

  write(installed(), read(shipped));
  testing::internal::CaptureStdout();
  const LauncherSettings l = load_launcher_settings();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(l.host, "127.0.0.1");
  EXPECT_EQ(l.port, 8000);
}
