#include "app/core/config/server_location.h"

#include <regex>

#include "app/core/config/error.h"
#include "temp_env.h"

using namespace novatrio::config;

namespace {

struct Recorder {
  std::vector<std::pair<LogLevel, std::string>> lines;
  NetworkLog sink() {
    return [this](LogLevel l, const std::string& t) { lines.emplace_back(l, t); };
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [l, t] : lines) out.push_back(t);
    return out;
  }
};

}  // namespace

class ServerLocationTest : public TempEnv {
protected:
  void SetUp() override {
    TempEnv::SetUp();
    // Two places no one can write, not even root: below a plain file, and in /proc.
    write(root_ / "a-file", "x");
    unwritable_ = root_ / "a-file" / "Novatrio" / "server_location.json";
    proc_ = fs::path("/proc/novatrio-test") / "server_location.json";
    third_ = root_ / "Z" / "Novatrio" / "server_location.json";
  }
  ServerLocationStore store() { return ServerLocationStore({unwritable_, proc_, third_}, log_.sink()); }

  fs::path unwritable_, proc_, third_;
  Recorder log_;
};

TEST(ServerLocationRecord, FileTextIsExact) {
  const auto record = server_location_record("http://192.168.1.10:8000", "Studio Città 😀", "0.20.0",
                                             "2025-11-18T10:15:30.123456");
  EXPECT_EQ(server_location_text(record),
            "{\n"
            "  \"server_url\": \"http://192.168.1.10:8000\",\n"
            "  \"hostname\": \"Studio Citt\\u00e0 \\ud83d\\ude00\",\n"
            "  \"version\": \"0.20.0\",\n"
            "  \"updated_at\": \"2025-11-18T10:15:30.123456\",\n"
            "  \"ip\": \"192.168.1.10\"\n"
            "}");
}

TEST(ServerLocationRecord, IpIsTheHostPartOfTheUrl) {
  const std::vector<std::pair<std::string, nlohmann::ordered_json>> cases = {
      {"http://192.168.1.10:8000", "192.168.1.10"},
      {"http://server-studio", "server-studio"},
      {"https://srv.local:8443/novatrio", "srv.local"},
      {"http://srv.local/percorso", "srv.local/percorso"},
      {"server:8000", nullptr},
      {"", nullptr},
  };
  for (const auto& [url, ip] : cases) {
    EXPECT_EQ(server_location_record(url, "h", "1", "t")["ip"], ip) << url;
  }
}

TEST_F(ServerLocationTest, WritesTheFirstCandidateThatCanBeWrittenAndReadsItBack) {
  auto s = store();
  ASSERT_TRUE(s.write_server_location("http://192.168.1.20:8000", "SERVER-STUDIO", "1.4.0"));
  EXPECT_FALSE(fs::exists(unwritable_));
  EXPECT_FALSE(fs::exists(proc_));
  ASSERT_TRUE(fs::exists(third_));
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"✅ Server location salvata in: " + third_.string()});

  const auto saved = nlohmann::ordered_json::parse(read(third_));
  EXPECT_EQ(saved["server_url"], "http://192.168.1.20:8000");
  EXPECT_EQ(saved["hostname"], "SERVER-STUDIO");
  EXPECT_EQ(saved["version"], "1.4.0");
  EXPECT_EQ(saved["ip"], "192.168.1.20");
  EXPECT_TRUE(std::regex_match(saved["updated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})")))
      << saved["updated_at"];
  // Written whole: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(third_.parent_path()), fs::directory_iterator()), 1);

  log_.lines.clear();
  EXPECT_EQ(s.read_server_location(), "http://192.168.1.20:8000");
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"✅ Server location letta da: " + third_.string(),
                                                    "   Server: SERVER-STUDIO (http://192.168.1.20:8000)",
                                                    "   Aggiornato: " + saved["updated_at"].get<std::string>()}));
  EXPECT_EQ(s.get_server_info(), saved);
}

TEST_F(ServerLocationTest, VersionDefaultsAndEveryCandidateFailing) {
  auto s = store();
  ASSERT_TRUE(s.write_server_location("http://a:1", "a"));
  EXPECT_EQ(nlohmann::ordered_json::parse(read(third_))["version"], "0.20.0");

  fs::remove_all(root_ / "Z");
  write(root_ / "Z", "ora un file");  // the third's folder can no longer be made
  log_.lines.clear();
  EXPECT_FALSE(s.write_server_location("http://a:1", "a"));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0].first, LogLevel::warning);
  EXPECT_EQ(log_.lines[0].second, "⚠️  Impossibile scrivere server location in nessun percorso condiviso");
}

TEST_F(ServerLocationTest, ReadingSkipsMissingCorruptAndEmptyFiles) {
  const fs::path a = root_ / "a.json", b = root_ / "b.json", c = root_ / "c.json", d = root_ / "d.json";
  write(b, "{ non json");
  write(c, R"({"hostname": "senza url", "server_url": ""})");
  write(d, R"({"server_url": "http://10.0.0.9:8000", "hostname": "quarto", "updated_at": "x"})");
  ServerLocationStore s({a, b, c, d}, log_.sink());
  EXPECT_EQ(s.read_server_location(), "http://10.0.0.9:8000");
  ASSERT_GE(log_.lines.size(), 2u);
  EXPECT_EQ(log_.lines[0].first, LogLevel::warning);
  EXPECT_EQ(log_.lines[0].second.rfind("File corrotto " + b.string() + ": ", 0), 0u) << log_.lines[0].second;
  EXPECT_EQ(log_.lines[1].second, "✅ Server location letta da: " + d.string());
  // The whole record is the first file that reads as JSON, whatever it holds.
  EXPECT_EQ(s.get_server_info(), nlohmann::ordered_json::parse(read(c)));
  // Nothing anywhere.
  ServerLocationStore none({a}, log_.sink());
  EXPECT_EQ(none.read_server_location(), std::nullopt);
  EXPECT_EQ(none.get_server_info(), std::nullopt);
  // Far too large to be a location file.
  write(a, "{\"server_url\": \"http://x\", \"pad\": \"" + std::string(100000, 'p') + "\"}");
  EXPECT_EQ(none.read_server_location(), std::nullopt);
}

TEST_F(ServerLocationTest, ClearingRemovesTheFileAtEveryCandidate) {
  const fs::path a = root_ / "uno" / "server_location.json", b = root_ / "due" / "server_location.json",
                 c = root_ / "tre" / "server_location.json";
  write(a, "{}");
  write(c, "{}");
  ServerLocationStore s({a, b, c}, log_.sink());
  EXPECT_TRUE(s.clear_server_location());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"✅ Server location rimossa: " + a.string(),
                                                    "✅ Server location rimossa: " + c.string()}));
  EXPECT_FALSE(s.clear_server_location());
}

TEST_F(ServerLocationTest, AddedPathsGoInFrontOnce) {
  auto s = store();
  const fs::path custom = root_ / "custom" / "server_location.json";
  s.add_shared_config_path(custom);
  s.add_shared_config_path(custom);
  s.add_shared_config_path(third_);
  EXPECT_EQ(s.candidates(), (std::vector<fs::path>{custom, unwritable_, proc_, third_}));
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"Aggiunto percorso custom: " + custom.string()});
  ASSERT_TRUE(s.write_server_location("http://b:2", "b"));
  EXPECT_TRUE(fs::exists(custom));
  EXPECT_FALSE(fs::exists(third_));
}

TEST_F(ServerLocationTest, SettingsFromTheNetworkSection) {
  const fs::path file = embedded_app();
  struct Case {
    std::string yaml;
    std::vector<fs::path> paths;
    std::string probe;
  };
  const std::vector<Case> cases = {
      {"app:\n  name: x\n", {home_ / "shared" / "server_location.json"}, "8.8.8.8"},
      {"network:\n", {home_ / "shared" / "server_location.json"}, "8.8.8.8"},
      {"network:\n  shared_paths:\n    - /mnt/server1/Novatrio/server_location.json\n    - condiviso/server_location.json\n"
       "  local_ip_probe: 192.0.2.1\n",
       {"/mnt/server1/Novatrio/server_location.json", home_ / "condiviso" / "server_location.json"},
       "192.0.2.1"},
      {"network:\n  shared_paths: /srv/uno.json\n", {"/srv/uno.json"}, "8.8.8.8"},
      {"network:\n  shared_paths: []\n", {}, "8.8.8.8"},
  };
  for (const auto& c : cases) {
    write(file, c.yaml);
    const auto s = load_network_settings(file);
    EXPECT_EQ(s.shared_paths, c.paths) << c.yaml;
    EXPECT_EQ(s.local_ip_probe, c.probe) << c.yaml;
  }
  // The shipped file says what the defaults are.
  const auto shipped = load_network_settings(fs::path(NOVATRIO_SOURCE_DIR) / "resources/app/config/app.yaml");
  EXPECT_EQ(shipped.shared_paths, std::vector<fs::path>{default_shared_location()});
  EXPECT_EQ(shipped.local_ip_probe, kDefaultLocalIpProbe);
  for (const char* bad : {"network: [a]\n", "network:\n  shared_paths: {a: b}\n", "network:\n  shared_paths: [\"\"]\n",
                          "network:\n  local_ip_probe: example.com\n", "network:\n  local_ip_probe: [1]\n"}) {
    write(file, bad);
    EXPECT_THROW(load_network_settings(file), ConfigError) << bad;
  }
}

TEST_F(ServerLocationTest, TheProcessStoreUsesTheConfiguredPaths) {
  const fs::path shared = root_ / "share" / "server_location.json";
  write(embedded_app(), "network:\n  shared_paths:\n    - " + shared.string() + "\n");
  EXPECT_EQ(server_location_store().candidates(), std::vector<fs::path>{shared});
  ASSERT_TRUE(write_server_location("http://10.1.1.1:8000", "srv"));
  EXPECT_EQ(read_server_location(), "http://10.1.1.1:8000");
  EXPECT_EQ((*get_server_info())["hostname"], "srv");
  EXPECT_TRUE(clear_server_location());
  EXPECT_FALSE(fs::exists(shared));
}
