#include "app/core/config/novatrio_config.h"

#include "app/core/config/config_manager.h"
#include "app/core/config/error.h"
#include "temp_env.h"

using namespace novatrio::config;

class NovatrioConfigTest : public TempEnv {
protected:
  // Loads `yaml` the way the settings pages do.
  NovatrioConfig load(const std::string& yaml) {
    write(embedded_app(), yaml);
    return ConfigManager(embedded_app()).load();
  }
  std::string load_error(const std::string& yaml) {
    try {
      load(yaml);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

TEST_F(NovatrioConfigTest, DefaultsAndUnknownKeys) {
  const NovatrioConfig c = load("server: {port: 1}\napp: {name: X}\nsomething_else: 1\n");
  EXPECT_EQ(c.version(), "0.20.0");
  EXPECT_TRUE(c.is_standalone());
  EXPECT_FALSE(c.is_server() || c.is_client());
  EXPECT_FALSE(c.server_url().has_value());
  EXPECT_EQ(c.server_port(), 8000);
  EXPECT_EQ(c.server_host(), "0.0.0.0");
  EXPECT_FALSE(c.use_https());
  ASSERT_TRUE(c.paths().has_value());
  EXPECT_EQ(c.paths()->at("db_path"), (home_ / "novatrio.db").string());
  EXPECT_EQ(c.paths()->at("attachments_dir"), (home_ / "allegati").string());
  EXPECT_EQ(c, NovatrioConfig());
}

TEST_F(NovatrioConfigTest, PortLimits) {
  struct Case {
    const char* value;
    int port;  // 0: rejected
  };
  const Case cases[] = {{"1023", 0}, {"1024", 1024}, {"65535", 65535}, {"65536", 0},
                        {"\"9000\"", 9000}, {"-1", 0}, {"http", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string yaml = std::string("server_port: ") + c.value + "\n";
    if (c.port == 0) {
      const std::string msg = load_error(yaml);
      EXPECT_EQ(msg.rfind("Errore caricamento configurazione: Porta ", 0), 0u) << msg;
    } else {
      EXPECT_EQ(load(yaml).server_port(), c.port);
    }
  }
}

TEST_F(NovatrioConfigTest, ModeRules) {
  EXPECT_EQ(load_error("mode: cloud\n"),
            "Errore caricamento configurazione: Modalità 'cloud' non valida. "
            "Usa: standalone, server, client");
  EXPECT_TRUE(load("mode: server\n").is_server());

  const NovatrioConfig client = load("mode: client\nserver_host: 10.1.1.1\nserver_port: 9001\n");
  EXPECT_TRUE(client.is_client());
  EXPECT_FALSE(client.server_url().has_value());
  EXPECT_EQ(client.get_server_full_url(), "http://10.1.1.1:9001");
}

TEST_F(NovatrioConfigTest, ServerFullUrl) {
  struct Case {
    ConfigChanges changes;
    const char* url;
  };
  const Case cases[] = {
      {{}, "http://localhost:8000"},
      {{{"use_https", true}, {"server_port", 8443}}, "https://localhost:8443"},
      {{{"server_host", "192.168.1.10"}}, "http://192.168.1.10:8000"},
      {{{"mode", "client"}, {"server_url", "https://studio.example:9443/app"}},
       "https://studio.example:9443/app"},
      {{{"mode", "client"}, {"server_url", ""}}, "http://localhost:8000"},
      // Only a client uses the stored url.
      {{{"mode", "server"}, {"server_url", "http://elsewhere:1"}}, "http://localhost:8000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(NovatrioConfig::from_changes(c.changes).get_server_full_url(), c.url);
  }
}

TEST_F(NovatrioConfigTest, RulesHoldOnEveryAssignment) {
  NovatrioConfig c;
  EXPECT_THROW(c.set_mode("Server"), ConfigError);
  EXPECT_THROW(c.set_server_port(80), ConfigError);
  EXPECT_THROW(c.set_server_port(1LL << 40), ConfigError);
  EXPECT_TRUE(c.is_standalone());
  EXPECT_EQ(c.server_port(), 8000);
  try {
    c.set_server_port(70000);
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Porta 70000 non valida: usa un valore tra 1024 e 65535");
  }

  // A failed change set leaves the original as it was.
  const NovatrioConfig before = c;
  EXPECT_THROW(c.with_changes({{"server_port", 9000}, {"mode", "cloud"}}), ConfigError);
  EXPECT_EQ(c, before);
  // Form posts send text: numbers and flags are taken from it, wrong kinds are not.
  const NovatrioConfig f = c.with_changes({{"server_port", "9100"}, {"use_https", "true"}});
  EXPECT_EQ(f.server_port(), 9100);
  EXPECT_TRUE(f.use_https());
  EXPECT_THROW(c.with_changes({{"use_https", "sometimes"}}), ConfigError);
  EXPECT_THROW(c.with_changes({{"server_host", 5}}), ConfigError);
  EXPECT_THROW(c.with_changes({{"paths", "x"}}), ConfigError);
  EXPECT_EQ(c.with_changes({{"no_such_field", 1}}), c);
}
