#include "app/core/config/config_manager.h"

#include "app/core/config/error.h"
#include "temp_env.h"

using namespace novatrio::config;

namespace {

const char* const kFullFile =
    "server:\n  host: 127.0.0.1\n  port: 8000\n"
    "app:\n  name: Novatrio\n  version: 0.1.0\n"
    "backup:\n  max_files: 12\n  max_age_days: 40\n"
    "paths:\n  db_path: novatrio.db\n  attachments_dir: allegati\n"
    "mode: standalone\n";

std::string error_of(ConfigManager& m) {
  try {
    m.load();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

class ConfigManagerTest : public TempEnv {};

TEST_F(ConfigManagerTest, LoadErrors) {
  ConfigManager m(embedded_app());
  EXPECT_EQ(error_of(m), "File di configurazione non trovato: " + embedded_app().string());

  struct Case {
    const char* yaml;
    const char* prefix;
  };
  const Case cases[] = {
      {"mode: [standalone\n", "Errore parsing YAML: "},
      {"", "Errore caricamento configurazione: "},
      {"- mode\n", "Errore caricamento configurazione: "},
      {"paths: [a]\n", "Errore caricamento configurazione: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    write(embedded_app(), c.yaml);
    const std::string msg = error_of(m);
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_GT(msg.size(), std::string(c.prefix).size()) << msg;
  }
}

TEST_F(ConfigManagerTest, DefaultFileIsTheInstallationsOwn) {
  EXPECT_EQ(ConfigManager().path(), home_ / "config" / "app.yaml");
}

TEST_F(ConfigManagerTest, GetReadsOnceReloadReadsAgain) {
  write(embedded_app(), "mode: server\n");
  ConfigManager m(embedded_app());
  EXPECT_TRUE(m.get().is_server());
  write(embedded_app(), "mode: client\n");
  EXPECT_TRUE(m.get().is_server());  // still the cached value
  EXPECT_TRUE(m.reload().is_client());
  EXPECT_TRUE(m.get().is_client());

  // A reload that fails keeps what was cached.
  write(embedded_app(), "mode: nowhere\n");
  EXPECT_THROW(m.reload(), ConfigError);
  EXPECT_TRUE(m.get().is_client());
}

TEST_F(ConfigManagerTest, UpdateReplacesOnlyTheModeKeys) {
  write(embedded_app(), kFullFile);
  ::chmod(embedded_app().c_str(), 0640);
  ConfigManager m(embedded_app());
  const NovatrioConfig c = m.update({{"mode", "server"}, {"server_port", 9000}});
  EXPECT_TRUE(c.is_server());
  EXPECT_EQ(c.server_port(), 9000);
  EXPECT_EQ(m.get(), c);

  EXPECT_EQ(read(embedded_app()),
            "app:\n  name: Novatrio\n  version: 0.1.0\n"
            "backup:\n  max_age_days: 40\n  max_files: 12\n"
            "mode: server\n"
            "paths:\n  attachments_dir: allegati\n  db_path: novatrio.db\n"
            "server:\n  host: 127.0.0.1\n  port: 8000\n"
            "server_host: \"0.0.0.0\"\n"
            "server_port: 9000\n"
            "server_url: null\n"
            "use_https: false\n"
            "version: \"0.20.0\"\n");
  EXPECT_EQ(mode_of(embedded_app()), 0640u);
  EXPECT_EQ(ConfigManager(embedded_app()).load(), c);
}

TEST_F(ConfigManagerTest, RejectedUpdateChangesNothing) {
  write(embedded_app(), kFullFile);
  ConfigManager m(embedded_app());
  const NovatrioConfig before = m.get();
  const ConfigChanges bad[] = {{{"mode", "cloud"}},
                               {{"mode", "server"}, {"server_port", 80}},
                               {{"use_https", "maybe"}}};
  for (const auto& changes : bad) {
    EXPECT_THROW(m.update(changes), ConfigError);
    EXPECT_EQ(read(embedded_app()), kFullFile);
    EXPECT_EQ(m.get(), before);
  }
}

TEST_F(ConfigManagerTest, SavedValuesReadBackUnchanged) {
  write(embedded_app(), "app:\n  name: Società Rossi & C.\n");
  ConfigManager m(embedded_app());
  // Texts that a careless writer would turn into numbers, flags or nulls.
  const NovatrioConfig c = NovatrioConfig::from_changes({
      {"version", "1.10"},
      {"mode", "client"},
      {"server_url", "https://più.example:8443"},
      {"server_port", 8443},
      {"server_host", "yes"},
      {"use_https", true},
      {"paths", PathMap{{"db_path", "/srv/Società/dati.db"}, {"n", "null"}, {"x", "007"},
                        {"y", "a: b # c"}}},
  });
  m.save(c);
  const std::string text = read(embedded_app());
  EXPECT_NE(text.find("name: Società Rossi & C."), std::string::npos) << text;
  EXPECT_NE(text.find("db_path: /srv/Società/dati.db"), std::string::npos) << text;
  EXPECT_EQ(text.find("\\x"), std::string::npos) << text;
  EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
  EXPECT_EQ(ConfigManager(embedded_app()).load(), c);

  // Null fields are written as null and read back as absent.
  m.save(NovatrioConfig::from_changes({{"paths", nullptr}}));
  EXPECT_NE(read(embedded_app()).find("paths: null\n"), std::string::npos);
  EXPECT_FALSE(ConfigManager(embedded_app()).load().paths().has_value());
}

TEST_F(ConfigManagerTest, SaveRefusesToOverwriteABrokenFile) {
  write(embedded_app(), "server: [oops\n");
  ConfigManager m(embedded_app());
  try {
    m.save(NovatrioConfig());
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Errore salvataggio configurazione: ", 0), 0u);
  }
  EXPECT_EQ(read(embedded_app()), "server: [oops\n");

  // A missing file is simply created.
  fs::remove(embedded_app());
  m.save(NovatrioConfig());
  EXPECT_EQ(ConfigManager(embedded_app()).load(), NovatrioConfig());
}

TEST_F(ConfigManagerTest, ProcessWideFunctionsShareOneInstance) {
  write(installed(), kFullFile);
  write(embedded_app(), "mode: client\n");
  const std::string shipped = read(embedded_app());
  EXPECT_EQ(&config_manager(), &config_manager());
  EXPECT_EQ(config_manager().path(), installed());
  EXPECT_TRUE(reload_config().is_standalone());
  EXPECT_TRUE(update_config({{"mode", "server"}}).is_server());
  EXPECT_TRUE(get_config().is_server());
  EXPECT_NE(read(installed()).find("mode: server"), std::string::npos);
  EXPECT_EQ(read(embedded_app()), shipped);
}
