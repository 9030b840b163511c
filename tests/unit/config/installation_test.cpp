#include "app/core/config/installation.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "app/core/config/config_manager.h"
#include "app/core/config/error.h"
#include "app/core/config/startup.h"
#include "app/core/config/yaml_io.h"
#include "temp_env.h"

using namespace novatrio::config;

namespace {

fs::path shipped_default() { return fs::path(NOVATRIO_SOURCE_DIR) / "resources/app/config/app.yaml"; }

const std::string kSecurity =
    "security:\n  session_secret_key: " + std::string(40, 'S') +
    "\n  initial_admin_email: titolare@studio.it\n  initial_admin_password: Titolare-1\n"
    "  new_user_password: Collega-2\n  stored_password_key: " + std::string(32, 'k') + "\n";

StartupConfig quiet_startup() {
  testing::internal::CaptureStdout();
  try {
    StartupConfig c = load_startup_config();
    testing::internal::GetCapturedStdout();
    return c;
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
}

// Runs `fn` in a child process that cannot write below `dir`: its permission
// bits are cleared, and since root ignores those, a root child also gets a
// read-only bind mount of it in a mount namespace of its own (when the
// system allows one). The child's error text; empty when `fn` succeeded.
std::string run_with_read_only(const fs::path& dir, const std::function<void()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string err;
    try {
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::remove);
      }
      fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
      if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) {
        ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
      }
      fn();
    } catch (const std::exception& e) {
      err = e.what();
      if (err.empty()) err = "error";
    }
    (void)!::write(fds[1], err.data(), err.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The bits come back so the folder can be removed.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  }
  fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
  return err;
}

}  // namespace

class InstallationTest : public TempEnv {
protected:
  void SetUp() override {
    TempEnv::SetUp();
    write(embedded_app(), read(shipped_default()));
    fs::create_directory_symlink("app/config", res_ / "config");
  }
};

TEST_F(InstallationTest, FirstStartCopiesTheDefaultAndGeneratesItsSecretsThere) {
  const auto before = snapshot(res_);
  const StartupConfig c = quiet_startup();

  EXPECT_EQ(c.installation.file, installed());
  EXPECT_EQ(c.installation.created_from, embedded_app());
  EXPECT_EQ(mode_of(installed()), 0600u);
  const std::string text = read(installed());
  EXPECT_EQ(text.rfind(read(shipped_default()), 0), 0u) << "the default's comments and layout are kept";
  EXPECT_GE(c.settings.security.session_secret_key.size(), 48u);
  EXPECT_NE(text.find(c.settings.security.session_secret_key), std::string::npos);
  EXPECT_EQ(c.settings.db_path, home_ / "novatrio.db");
  EXPECT_EQ(snapshot(res_), before) << "the resource folder was written";
  for (const auto& e : fs::directory_iterator(installed().parent_path())) {
    EXPECT_EQ(e.path().filename(), "app.yaml") << "left behind: " << e.path();
  }

  // The next start reads what the first one wrote.
  const StartupConfig again = quiet_startup();
  EXPECT_FALSE(again.installation.created_from);
  EXPECT_TRUE(again.installation.security.empty());
  EXPECT_EQ(again.settings.security.session_secret_key, c.settings.security.session_secret_key);
  EXPECT_EQ(read(installed()), text);
}

TEST_F(InstallationTest, TwoInstallationsFromOneProgramCopyHaveTheirOwnSecrets) {
  const auto before = snapshot(res_);
  const StartupConfig first = quiet_startup();
  const fs::path other = root_ / "other-home";
  ::setenv("NOVATRIO_HOME", other.c_str(), 1);
  const StartupConfig second = quiet_startup();

  EXPECT_EQ(second.installation.file, other / "config" / "app.yaml");
  const SecuritySettings& a = first.settings.security;
  const SecuritySettings& b = second.settings.security;
  EXPECT_NE(a.session_secret_key, b.session_secret_key);
  EXPECT_NE(a.initial_admin_password, b.initial_admin_password);
  EXPECT_NE(a.new_user_password, b.new_user_password);
  EXPECT_NE(a.stored_password_key, b.stored_password_key);
  EXPECT_EQ(second.db_path, other / "novatrio.db");
  EXPECT_EQ(snapshot(res_), before);
}

TEST_F(InstallationTest, ReadOnlyResourceFolderStartsWithACompleteInstallationFile) {
  write(installed(), read(shipped_default()) + kSecurity);
  ::chmod(installed().c_str(), 0600);
  const auto before = snapshot(res_);
  const std::string installed_before = read(installed());
  const std::string err = run_with_read_only(res_, [] {
    testing::internal::CaptureStdout();
    const StartupConfig c = load_startup_config();
    testing::internal::GetCapturedStdout();
    if (c.settings.security.session_secret_key != std::string(40, 'S')) throw std::runtime_error("wrong key");
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(snapshot(res_), before);
  EXPECT_EQ(read(installed()), installed_before);
}

TEST_F(InstallationTest, FirstStartWithAReadOnlyProgramCopyWritesOnlyTheInstallation) {
  const auto before = snapshot(res_);
  const std::string err = run_with_read_only(res_, [] {
    testing::internal::CaptureStdout();
    load_startup_config();
    testing::internal::GetCapturedStdout();
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(snapshot(res_), before);
  EXPECT_NE(read(installed()).find("session_secret_key"), std::string::npos);
}

TEST_F(InstallationTest, TheInstallationsOwnFileWinsForEveryReader) {
  // The program folder says one thing, the installation another.
  write(embedded_app(),
        "server: {port: 8001}\nmode: client\n"
        "paths: {db_path: /programma/n.db, attachments_dir: /programma/allegati}\n"
        "app: {name: Modello, version: 9.9.9}\n"
        "security: {session_secret_key: " + std::string(40, 'R') + "}\n");
  write(installed(),
        "server: {port: 8002}\nmode: server\n"
        "paths: {db_path: /studio/n.db, attachments_dir: /studio/allegati}\n"
        "app: {name: Studio, version: 1.0.0}\n" + kSecurity);
  const StartupConfig c = quiet_startup();
  EXPECT_EQ(c.launcher.file, installed());
  EXPECT_EQ(c.launcher.port, 8002);
  EXPECT_EQ(c.db_path, fs::path("/studio/n.db"));
  EXPECT_EQ(c.settings.attachments_dir, fs::path("/studio/allegati"));
  EXPECT_EQ(c.settings.name, "Studio");
  EXPECT_EQ(c.settings.version, "1.0.0");
  EXPECT_EQ(c.settings.security.session_secret_key, std::string(40, 'S'));
  EXPECT_EQ(c.settings.security.initial_admin_email, "titolare@studio.it");
  EXPECT_TRUE(ConfigManager().load().is_server());
}

TEST_F(InstallationTest, SecretsLeftInTheProgramFolderAreNotCopied) {
  // An older version wrote its secrets into the shared default.
  write(embedded_app(), read(shipped_default()) + kSecurity);
  testing::internal::CaptureStdout();
  const StartupConfig c = load_startup_config();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(c.installation.left_security_behind);
  EXPECT_NE(c.settings.security.session_secret_key, std::string(40, 'S'));
  EXPECT_NE(c.settings.security.initial_admin_password, "Titolare-1");
  EXPECT_EQ(c.settings.security.initial_admin_email, "admin@novatrio.local");
  EXPECT_EQ(c.settings.name, "Novatrio");  // the rest of the default is copied
  EXPECT_NE(out.find("[DEBUG] Sezione security di " + embedded_app().string() + " non copiata"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Titolare-1"), std::string::npos);
}

TEST_F(InstallationTest, FirstStartTellsWhereEverythingIs) {
  testing::internal::CaptureStdout();
  const StartupConfig c = load_startup_config();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string created = "[DEBUG] Configurazione dell'installazione creata: " + installed().string() +
                              " (dal modello " + embedded_app().string() + ")\n";
  const std::string generated = "[DEBUG] Impostazioni di sicurezza generate in: " + installed().string();
  const std::string found = "[DEBUG] Found! Using: " + installed().string() + "\n";
  ASSERT_NE(out.find(created), std::string::npos) << out;
  EXPECT_LT(out.find(created), out.find(generated)) << out;
  EXPECT_LT(out.find(generated), out.find(found)) << out;
  EXPECT_EQ(out.find(c.settings.security.initial_admin_password), std::string::npos);
}

TEST_F(InstallationTest, StopsWhenNoFileIsAnywhere) {
  fs::remove_all(res_);
  try {
    prepare_installation_file();
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "Config app.yaml non trovato in:\n  1. " + installed().string() + "\n  2. " +
                                         embedded_app().string() + "\n  3. " + embedded_alt().string());
  }
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(InstallationTest, StopsWhenTheInstallationFolderCannotTakeTheFile) {
  write(home_ / "config", "a file where the folder should be");
  const auto before = snapshot(res_);
  EXPECT_THROW(prepare_installation_file(), ConfigError);
  EXPECT_EQ(snapshot(res_), before);
}

TEST_F(InstallationTest, ExclusiveCreationNeverReplacesAFile) {
  const fs::path f = home_ / "config" / "app.yaml";
  EXPECT_TRUE(novatrio::config::detail::create_file_exclusive(f, "mode: server\n", fs::perms::owner_read));
  EXPECT_EQ(read(f), "mode: server\n");
  EXPECT_EQ(mode_of(f), 0400u);
  EXPECT_FALSE(novatrio::config::detail::create_file_exclusive(f, "mode: client\n", fs::perms::owner_read));
  EXPECT_EQ(read(f), "mode: server\n");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(f.parent_path())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST_F(InstallationTest, AnInstallationWithDataKeepsItsSecretsOrDoesNotStart) {
  const fs::path db = home_ / "novatrio.db";
  const std::string paths = "paths:\n  db_path: " + db.string() + "\n  attachments_dir: " +
                            (home_ / "allegati").string() + "\n";
  auto without = [&](const std::string& key) {
    std::string s = kSecurity;
    const auto at = s.find("  " + key + ":");
    return s.erase(at, s.find('\n', at) + 1 - at);
  };
  struct Case {
    const char* label;
    std::optional<std::string> file;  // app.yaml's text; none: missing
    std::optional<std::string> database;
    const char* refusal;  // the message's start; null: the start goes on
    std::vector<std::string> named = {};
  } cases[] = {
      {"missing file, database with data", std::nullopt, "SQLite format 3", "Manca la configurazione dell'installazione "},
      {"missing file, empty database", std::nullopt, "", nullptr},
      {"missing file, no database", std::nullopt, std::nullopt, nullptr},
      {"no security section", paths, "SQLite format 3", "In ",
       {"security.session_secret_key", "security.initial_admin_password", "security.new_user_password",
        "security.stored_password_key"}},
      {"one secret missing", paths + without("stored_password_key"), "SQLite format 3", "In ",
       {"security.stored_password_key"}},
      {"only the e-mail missing: it has a default", paths + without("initial_admin_email"), "SQLite format 3",
       nullptr},
      {"no security section, no data yet", paths, std::nullopt, nullptr},
      {"complete", paths + kSecurity, "SQLite format 3", nullptr},
  };
  for (const auto& k : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (k.file) write(installed(), *k.file);
    if (k.database) write(db, *k.database);
    const auto before = snapshot(home_);
    std::string error;
    try {
      quiet_startup();
    } catch (const ConfigError& e) {
      error = e.what();
    }
    if (!k.refusal) {
      EXPECT_EQ(error, "") << k.label;
      const StartupConfig c = quiet_startup();
      EXPECT_FALSE(c.settings.security.session_secret_key.empty()) << k.label;
      EXPECT_EQ(c.settings.security.stored_password_key.size(), 32u) << k.label;
      continue;
    }
    EXPECT_TRUE(error.starts_with(k.refusal + installed().string())) << k.label << ": " << error;
    EXPECT_NE(error.find("il database " + db.string() + " contiene già dati"), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("Avvio interrotto.")) << error;
    for (const auto& key : k.named) EXPECT_NE(error.find(key), std::string::npos) << k.label << ": " << key;
    EXPECT_EQ(snapshot(home_), before) << k.label << ": nothing may be written";
  }
}
