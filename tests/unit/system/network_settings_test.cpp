#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/core/config/error.h"
#include "app/network/network_settings.h"
#include "testkit.h"

using novatrio::LogLevel;
using novatrio::NetworkModeForm;
namespace fs = std::filesystem;

namespace {

const char* const kStored =
    "app:\n  name: Novatrio\nbackup:\n  max_files: 7\n"
    "mode: client\nserver_url: http://192.168.1.5:8000\nserver_port: 8100\nserver_host: 10.0.0.1\n";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Recorder {
  std::vector<std::pair<LogLevel, std::string>> lines;
  novatrio::NetworkLog sink() {
    return [this](LogLevel l, const std::string& t) { lines.emplace_back(l, t); };
  }
};

std::string port_message(std::int64_t port) {
  try {
    novatrio::config::NovatrioConfig().set_server_port(port);
  } catch (const novatrio::config::ConfigError& e) {
    return e.what();
  }
  return {};
}

}  // namespace

class NetworkSave : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(file_) << kStored; }
  testkit::TempDir dir_;
  fs::path file_ = dir_.path() / "app.yaml";
  Recorder log_;
};

TEST_F(NetworkSave, RefusedFormsLeaveTheFileAlone) {
  struct Case {
    NetworkModeForm form;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{"cluster", 8000, "0.0.0.0", std::nullopt}, 400, "Modalità 'cluster' non valida"},
      {{"", 8000, "0.0.0.0", std::nullopt}, 400, "Modalità '' non valida"},
      {{"client", 8000, "0.0.0.0", std::nullopt}, 400, "URL server obbligatorio in modalità client"},
      {{"client", 8000, "0.0.0.0", ""}, 400, "URL server obbligatorio in modalità client"},
      {{"server", 80, "0.0.0.0", std::nullopt}, 500, "Errore salvataggio configurazione: " + port_message(80)},
      {{"server", 65536, "0.0.0.0", std::nullopt}, 500, "Errore salvataggio configurazione: " + port_message(65536)},
  };
  for (const auto& c : cases) {
    novatrio::config::ConfigManager manager(file_);
    Recorder log;
    const auto r = novatrio::save_network_mode(c.form, manager, log.sink());
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(read(file_), kStored) << c.detail;
    if (c.status == 500) {
      EXPECT_EQ(log.lines, (decltype(log.lines){{LogLevel::error, c.detail}}));
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

TEST_F(NetworkSave, EachModeChangesOnlyItsOwnFields) {
  struct Case {
    NetworkModeForm form;
    std::string url;
    int port;
    std::string host;
  };
  const std::vector<Case> cases = {
      // The url and the server's address survive a switch away from client mode.
      {{"standalone", 9999, "1.1.1.1", "http://ignorato"}, "http://192.168.1.5:8000", 8100, "10.0.0.1"},
      {{"server", 9000, "0.0.0.0", "http://ignorato"}, "http://192.168.1.5:8000", 9000, "0.0.0.0"},
      {{"client", 9999, "1.1.1.1", "http://192.168.1.9:8000"}, "http://192.168.1.9:8000", 8100, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    std::ofstream(file_) << kStored;
    novatrio::config::ConfigManager manager(file_);
    Recorder log;
    ASSERT_TRUE(novatrio::save_network_mode(c.form, manager, log.sink()).ok()) << c.form.mode;
    const auto saved = novatrio::config::ConfigManager(file_).load();
    EXPECT_EQ(saved.mode(), c.form.mode);
    EXPECT_EQ(saved.server_url(), c.url) << c.form.mode;
    EXPECT_EQ(saved.server_port(), c.port) << c.form.mode;
    EXPECT_EQ(saved.server_host(), c.host) << c.form.mode;
    EXPECT_NE(read(file_).find("max_files: 7"), std::string::npos);  // other sections stay
    EXPECT_EQ(log.lines, (decltype(log.lines){{LogLevel::info, "Configurazione rete aggiornata: mode=" + c.form.mode}}));
  }
}

TEST_F(NetworkSave, AMissingFileIsAServerError) {
  novatrio::config::ConfigManager manager(dir_.path() / "assente.yaml");
  const auto r = novatrio::save_network_mode({"server", 8000, "0.0.0.0", std::nullopt}, manager, log_.sink());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.detail, "Errore salvataggio configurazione: File di configurazione non trovato: " +
                          (dir_.path() / "assente.yaml").string());
}

TEST_F(NetworkSave, OnlyServerModeAnnounces) {
  novatrio::NovatrioAnnouncer announcer(log_.sink());
  novatrio::config::NovatrioConfig standalone;
  novatrio::follow_network_mode(standalone, {8000, "1.0", "192.0.2.1", "x"}, announcer, log_.sink());
  EXPECT_FALSE(announcer.running());
  // Server mode with options that cannot be announced: logged, not thrown.
  auto server = standalone.with_changes({{"mode", std::string("server")}});
  novatrio::follow_network_mode(server, {0, "1.0", "192.0.2.1", "x"}, announcer, log_.sink());
  EXPECT_FALSE(announcer.running());
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0], std::make_pair(LogLevel::warning, std::string("Porta non valida per l'annuncio mDNS: 0")));
}
