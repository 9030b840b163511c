#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../net/mdns_netns.h"
#include "app/network/network.h"
#include "app/network/network_settings.h"
#include "testkit.h"

namespace mdns = platform::net::mdns;
using novatrio::LogLevel;
using platform::Json;
using namespace std::chrono_literals;

namespace {

struct Recorder {
  std::vector<std::pair<LogLevel, std::string>> lines;
  novatrio::NetworkLog sink() {
    return [this](LogLevel l, const std::string& t) { lines.emplace_back(l, t); };
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [l, t] : lines) out.push_back(t);
    return out;
  }
};

const mdns::Name kType = mdns::Name::from_dotted("_novatrio._tcp.local.");

mdns::ServiceInstance service(const std::string& label, std::vector<mdns::Ipv4> ips, std::uint16_t port, mdns::TxtData txt) {
  mdns::ServiceInstance s;
  s.name = kType.prefixed(label);
  s.host = mdns::Name::from_dotted("host.local.");
  s.port = port;
  s.ipv4 = std::move(ips);
  s.txt = std::move(txt);
  return s;
}

Json entry(const char* name, const char* ip, int port, Json version, Json hostname) {
  return Json{{"name", name},
              {"url", std::string("http://") + ip + ":" + std::to_string(port)},
              {"ip", ip},
              {"port", port},
              {"version", std::move(version)},
              {"hostname", std::move(hostname)}};
}

Json entries(const std::vector<novatrio::DiscoveredServer>& servers) {
  Json j = Json::array();
  for (const auto& s : servers) j.push_back(s.to_json());
  return j;
}

}  // namespace

TEST(NetworkDiscovery, EntriesFollowTheServiceRecords) {
  struct Case {
    const char* what;
    mdns::ServiceInstance service;
    Json expected;  // null: no entry
  };
  const std::vector<Case> cases = {
      {"full record, first address", service("Alfa", {{10, 0, 0, 5}, {10, 0, 0, 6}}, 8000, {"version=1.2", "hostname=alfa-pc"}),
       entry("Alfa", "10.0.0.5", 8000, "1.2", "alfa-pc")},
      {"no version", service("Beta", {{10, 0, 0, 7}}, 8001, {"altro=1"}), entry("Beta", "10.0.0.7", 8001, "Unknown", "Beta")},
      {"no TXT at all", service("Beta", {{10, 0, 0, 7}}, 8001, {}), entry("Beta", "10.0.0.7", 8001, "Unknown", "Beta")},
      {"properties without value", service("Gamma", {{10, 0, 0, 8}}, 80, {"version", "hostname="}),
       entry("Gamma", "10.0.0.8", 80, nullptr, "")},
      {"a version that is not UTF-8 is left out", service("Delta", {{10, 0, 0, 9}}, 8000, {"version=\xff\xfe", "hostname=d"}),
       entry("Delta", "10.0.0.9", 8000, "Unknown", "d")},
      {"instance with a dot: the name ends there", service("Studio.Rossi", {{10, 0, 0, 1}}, 8000, {"version=2"}),
       entry("Studio", "10.0.0.1", 8000, "2", "Studio")},
      {"instance name not UTF-8", service("S\xe9rvizio", {{10, 0, 0, 2}}, 8000, {}),
       entry("S\xef\xbf\xbdrvizio", "10.0.0.2", 8000, "Unknown", "S\xef\xbf\xbdrvizio")},
      {"no name before the first dot", service(".nascosto", {{10, 0, 0, 3}}, 8000, {}),
       entry("Unknown", "10.0.0.3", 8000, "Unknown", "Unknown")},
      {"IPv6 only", service("Sei", {}, 8000, {"version=1"}), nullptr},
  };
  for (const auto& c : cases) {
    Recorder log;
    novatrio::NovatrioMDNSClient client(log.sink());
    client.add_service(c.service);
    if (c.expected.is_null()) {
      EXPECT_TRUE(client.servers().empty()) << c.what;
      EXPECT_EQ(log.lines, (decltype(log.lines){{LogLevel::warning, "Service Sei._novatrio._tcp.local. senza indirizzo"}}))
          << c.what;
      continue;
    }
    ASSERT_EQ(client.servers().size(), 1u) << c.what;
    EXPECT_EQ(client.servers()[0].to_json(), c.expected) << c.what;
    EXPECT_EQ(log.texts(), std::vector<std::string>{"✅ Server trovato: " + c.expected["name"].get<std::string>() + " (" +
                                                    c.expected["url"].get<std::string>() + ")"})
        << c.what;
  }
}

TEST(NetworkDiscovery, TxtDecoding) {
  const novatrio::TxtProperties expected = {{"version", "1.0"}, {"flag", std::nullopt}, {"path", "/a=b"}, {"vuoto", ""},
                                            {"città", "Bari"}};
  EXPECT_EQ(novatrio::decode_txt({"version=1.0", "flag", "", "=senza nome", "path=/a=b", "vuoto=", "VERSION=2.0",
                                  "bad\xff=x", "città=Bari", "val=\xc3"}),
            expected);
}

TEST(NetworkDiscovery, SameUrlTwiceIsListedOnce) {
  Recorder log;
  novatrio::NovatrioMDNSClient client(log.sink());
  client.add_service(service("Alfa", {{10, 0, 0, 5}}, 8000, {"version=1"}));
  client.add_service(service("Gamma", {{10, 0, 0, 5}}, 8000, {"version=2"}));
  client.add_service(service("Alfa", {{10, 0, 0, 5}}, 8001, {"version=1"}));
  EXPECT_EQ(entries(client.servers()), (Json{entry("Alfa", "10.0.0.5", 8000, "1", "Alfa"), entry("Alfa", "10.0.0.5", 8001, "1", "Alfa")}));
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST(NetworkDiscovery, ScanLogsAndFailures) {
  using Browse = novatrio::NovatrioMDNSClient::Browse;
  struct Case {
    const char* what;
    double timeout;
    bool fail_after_one;
    std::chrono::milliseconds passed;
    std::vector<std::string> log;
    std::size_t found;
  };
  const std::vector<Case> cases = {
      {"a scan", 5, false, 5000ms,
       {"🔍 mDNS: Inizio scansione (5s)...", "✅ Server trovato: Alfa (http://10.0.0.5:8000)",
        "✅ mDNS: Scansione completata, 1 server trovati"},
       1},
      {"a fraction of a second", 2.5, false, 2500ms,
       {"🔍 mDNS: Inizio scansione (2.5s)...", "✅ Server trovato: Alfa (http://10.0.0.5:8000)",
        "✅ mDNS: Scansione completata, 1 server trovati"},
       1},
      {"too long is cut to a minute", 1e9, false, 60000ms,
       {"🔍 mDNS: Inizio scansione (60s)...", "✅ Server trovato: Alfa (http://10.0.0.5:8000)",
        "✅ mDNS: Scansione completata, 1 server trovati"},
       1},
      {"a failed scan lists nothing", 1, true, 1000ms,
       {"🔍 mDNS: Inizio scansione (1s)...", "✅ Server trovato: Alfa (http://10.0.0.5:8000)",
        "❌ Errore mDNS discovery: porta occupata"},
       0},
  };
  for (const auto& c : cases) {
    Recorder log;
    std::chrono::milliseconds passed{};
    Browse browse = [&](const mdns::Name& type, std::chrono::milliseconds timeout,
                        const std::function<void(const mdns::ServiceInstance&)>& on_service) {
      EXPECT_EQ(type, kType);
      passed = timeout;
      on_service(service("Alfa", {{10, 0, 0, 5}}, 8000, {}));
      if (c.fail_after_one) throw std::runtime_error("porta occupata");
      on_service(service("Alfa", {{10, 0, 0, 5}}, 8000, {}));
    };
    novatrio::NovatrioMDNSClient client(log.sink(), browse);
    EXPECT_EQ(client.discover_servers(c.timeout).size(), c.found) << c.what;
    EXPECT_EQ(passed, c.passed) << c.what;
    EXPECT_EQ(log.texts(), c.log) << c.what;
    EXPECT_EQ(log.lines.back().first, c.fail_after_one ? LogLevel::error : LogLevel::info) << c.what;
  }
}

TEST(NetworkDiscovery, LocalAddressNeverNeedsTheNetwork) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1"}, {"127.9.8.7", "127.0.0.1"}, {"localhost", "Non disponibile"},
      {"", "Non disponibile"},     {"::1", "Non disponibile"},  {"300.1.1.1", "Non disponibile"}};
  for (const auto& [probe, ip] : cases) EXPECT_EQ(novatrio::get_local_ip(probe), ip) << probe;
}

TEST(NetworkDiscovery, LocalAddressProbeComesFromTheSettings) {
  testkit::TempDir dir;
  const auto res = dir.path() / "res";
  std::filesystem::create_directories(res / "app" / "config");
  std::ofstream(res / "app" / "config" / "app.yaml") << "network:\n  local_ip_probe: 127.0.0.1\n";
  ::setenv("NOVATRIO_RESOURCES", res.c_str(), 1);
  ::setenv("NOVATRIO_HOME", (dir.path() / "home").c_str(), 1);
  EXPECT_EQ(novatrio::get_local_ip(), "127.0.0.1");
  ::unsetenv("NOVATRIO_RESOURCES");
  ::unsetenv("NOVATRIO_HOME");
}

TEST(NetworkDiscovery, AnnouncerRefusesWhatCannotBeAnnounced) {
  novatrio::NovatrioAnnouncer announcer;
  const std::vector<std::pair<const char*, novatrio::AnnounceOptions>> cases = {
      {"port 0", {0, "1.0", "192.0.2.1", "x"}},
      {"port 65536", {65536, "1.0", "192.0.2.1", "x"}},
      {"not an address", {8000, "1.0", "server.local", "x"}},
      {"an IPv6 address", {8000, "1.0", "::1", "x"}},
      {"a version too long for TXT", {8000, std::string(300, '1'), "192.0.2.1", "x"}},
  };
  for (const auto& [what, options] : cases) {
    EXPECT_THROW(announcer.start(options), std::runtime_error) << what;
    EXPECT_FALSE(announcer.running()) << what;
  }
  const std::string name = novatrio::computer_name();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
  EXPECT_LE(name.size(), 63u);
}

// --- On a private multicast network ---------------------------------------

TEST(NetworkDiscoveryLive, FindsServersAnnouncedByAnIndependentResponder) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  if (auto why = netns_test::zeroconf_missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir dir;
  const auto script = dir.path() / "zc_register.py";
  std::ofstream(script) << R"PY(
import socket, time
from zeroconf import Zeroconf, ServiceInfo, IPVersion
T = "_novatrio._tcp.local."
zc = Zeroconf(ip_version=IPVersion.V4Only)
def info(name, ip, port, props):
    return ServiceInfo(T, name + "." + T, addresses=[socket.inet_aton(ip)], port=port, properties=props,
                       server=name.lower() + ".local.")
zc.register_service(info("Alfa", "192.0.2.10", 8000, {"version": "1.2.3", "hostname": None}))
zc.register_service(info("Gamma", "192.0.2.10", 8000, {"version": "1.2.3", "hostname": None}))
zc.register_service(info("Beta", "192.0.2.20", 8443, {b"note": b"\xff\xfe"}))
print("ready", flush=True)
time.sleep(60)
)PY";
  netns_test::Peer peer({netns_test::kPython, script.string()});
  ASSERT_TRUE(peer.wait_for("ready", 20s));
  Recorder log;
  const Json reply = novatrio::network_discover_reply(3, log.sink());
  ASSERT_EQ(reply["success"], true) << reply.dump();
  ASSERT_EQ(reply["count"], 2) << reply.dump();
  Json by_url = Json::object();
  for (const auto& s : reply["servers"]) by_url[s["url"].get<std::string>()] = s;
  ASSERT_TRUE(by_url.contains("http://192.0.2.10:8000")) << reply.dump();
  ASSERT_TRUE(by_url.contains("http://192.0.2.20:8443")) << reply.dump();
  const Json& same = by_url["http://192.0.2.10:8000"];
  EXPECT_TRUE(same["name"] == "Alfa" || same["name"] == "Gamma") << same.dump();
  EXPECT_EQ(same["version"], "1.2.3");
  EXPECT_EQ(same["hostname"], nullptr);
  EXPECT_EQ(by_url["http://192.0.2.20:8443"], entry("Beta", "192.0.2.20", 8443, "Unknown", "Beta"));
  const auto lines = log.texts();
  EXPECT_EQ(lines.front(), "Avvio discovery server mDNS...");
  EXPECT_EQ(lines.back(), "Discovery completato: 2 server trovati");
}

TEST(NetworkDiscoveryLive, FindsThisProgramsOwnAnnouncementUntilItStops) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  Recorder log;
  novatrio::NovatrioAnnouncer announcer(log.sink());
  const novatrio::AnnounceOptions options{8123, "9.9.9", "192.0.2.30", "Studio Legale"};
  const novatrio::config::NovatrioConfig standalone;
  novatrio::follow_network_mode(standalone.with_changes({{"mode", std::string("server")}}), options, announcer);
  EXPECT_TRUE(announcer.running());
  auto found = novatrio::discover_novatrio_servers(2);
  EXPECT_EQ(entries(found), (Json{entry("Studio Legale", "192.0.2.30", 8123, "9.9.9", "Studio Legale")}));
  novatrio::follow_network_mode(standalone, options, announcer);
  EXPECT_FALSE(announcer.running());
  EXPECT_TRUE(novatrio::discover_novatrio_servers(1.5).empty());
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"mDNS: annuncio avviato per Studio Legale (http://192.0.2.30:8123)",
                                                   "mDNS: annuncio terminato"}));
}

TEST(NetworkDiscoveryLive, SilentNetworkAnswersAnEmptyListAfterFiveSeconds) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  Recorder log;
  const auto start = std::chrono::steady_clock::now();
  const Json reply = novatrio::network_discover_reply(5, log.sink());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, (Json{{"success", true}, {"servers", Json::array()}, {"count", 0}}));
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Avvio discovery server mDNS...", "🔍 mDNS: Inizio scansione (5s)...",
                                                   "✅ mDNS: Scansione completata, 0 server trovati",
                                                   "Discovery completato: 0 server trovati"}));
  // No route leaves this network: the address is not available.
  EXPECT_EQ(novatrio::get_local_ip("192.0.2.1"), "Non disponibile");
}
