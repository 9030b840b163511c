// Two installations on one private multicast network: one in server mode
// announces itself from the start, the other finds it with the discovery
// route, tests it and saves it as its server. Every test here runs inside a
// network namespace it made itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "../unit/net/mdns_netns.h"
#include "app/network/network_settings.h"
#include "app_fixture.h"
#include "platform/net/mdns_probe.h"

using apptest::AppFixture;
using novatrio::LogLevel;
using platform::Json;
using namespace std::chrono_literals;

namespace {

const char* const kProbe = "network:\n  local_ip_probe: 127.0.0.1\n";

// Announcing allowed for this test only; silent again afterwards.
struct AnnouncingProcess {
  explicit AnnouncingProcess(int port) { novatrio::set_network_presence({true, "127.0.0.1", port}); }
  ~AnnouncingProcess() {
    novatrio::set_network_presence({});
    novatrio::server_announcer().stop();
  }
};

Json discover(testkit::Client& c) {
  auto r = c.get("/settings/network/discover");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

}  // namespace

// Without the launcher nothing announces, not even in server mode. Checked
// inside the namespace all the same, so that a fault here reaches no real network.
TEST(NetworkLive, AnApplicationStartedByATestStaysSilent) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  AppFixture f(std::string("mode: server\n") + kProbe);
  novatrio::run_startup_event(*f.app);
  EXPECT_FALSE(novatrio::server_announcer().running());
  auto c = f.signed_in();
  EXPECT_EQ(c.post_form("/settings/network/save", {{"mode", "server"}}).status, 303);
  EXPECT_FALSE(novatrio::server_announcer().running());
  EXPECT_NE(c.get("/settings/network").body.find("Non attivo"), std::string::npos);
}

TEST(NetworkLive, AnOfficeFindsItsServerTestsItAndSavesIt) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  AppFixture server_side(std::string("mode: server\n") + kProbe);
  AnnouncingProcess announcing(server_side.server->port());
  novatrio::run_startup_event(*server_side.app);
  ASSERT_TRUE(novatrio::server_announcer().running());
  auto admin = server_side.signed_in();

  AppFixture client_side(kProbe);
  auto office = client_side.signed_in();
  const std::string url = "http://127.0.0.1:" + std::to_string(server_side.server->port());
  const std::string name = novatrio::computer_name();
  const Json found = discover(office);
  EXPECT_EQ(found, (Json{{"success", true},
                         {"servers", {{{"name", name}, {"url", url}, {"ip", "127.0.0.1"},
                                       {"port", server_side.server->port()}, {"version", "1.2.3"}, {"hostname", name}}}},
                         {"count", 1}}));

  const Json tested = office.post_json("/settings/network/test", {{"url", url}}).json();
  EXPECT_EQ(tested["success"], true) << tested.dump();
  EXPECT_EQ(tested["server_info"]["app"], "Novatrio") << tested.dump();

  auto saved = office.post_form("/settings/network/save", {{"mode", "client"}, {"server_url", url}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(novatrio::config::ConfigManager(client_side.tmp.path() / "home/config/app.yaml").load().server_url(), url);
  // The client's save stopped this process's one announcer: the server's
  // own save puts it back, and a switch to standalone ends it.
  EXPECT_EQ(admin.post_form("/settings/network/save", {{"mode", "server"}}).status, 303);
  EXPECT_TRUE(novatrio::server_announcer().running());
  EXPECT_NE(admin.get("/settings/network").body.find("Attivo"), std::string::npos);
  EXPECT_EQ(admin.post_form("/settings/network/save", {{"mode", "standalone"}}).status, 303);
  EXPECT_FALSE(novatrio::server_announcer().running());
  EXPECT_EQ(discover(office)["count"], 0);
}

TEST(NetworkLive, ASilentNetworkAnswersAnEmptyListAfterFiveSeconds) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  AppFixture f(kProbe);
  // Three at once: two scans run, the third is told to try again.
  std::vector<testkit::Client> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(f.signed_in());
  std::vector<std::future<std::pair<Json, std::chrono::steady_clock::duration>>> asks;
  for (auto& c : clients) {
    asks.push_back(std::async(std::launch::async, [&c] {
      const auto start = std::chrono::steady_clock::now();
      auto r = c.get("/settings/network/discover");
      return std::make_pair(r.json(), std::chrono::steady_clock::now() - start);
    }));
  }
  int empty = 0, refused = 0;
  for (auto& a : asks) {
    const auto [reply, took] = a.get();
    if (reply["success"] == true) {
      EXPECT_EQ(reply, (Json{{"success", true}, {"servers", Json::array()}, {"count", 0}}));
      EXPECT_GE(took, 4900ms);
      EXPECT_LT(took, 7s);
      ++empty;
    } else {
      EXPECT_EQ(reply, (Json{{"success", false},
                             {"servers", Json::array()},
                             {"error", "Un'altra ricerca dei server è in corso: riprova tra qualche secondo."}}));
      EXPECT_LT(took, 4s);
      ++refused;
    }
  }
  EXPECT_EQ(empty, 2);
  EXPECT_EQ(refused, 1);
}

// A copied virtual machine: two servers of one computer name, at two
// addresses. The second renames itself and the office finds both.
TEST(NetworkLive, TwoServersOfOneNameAreBothFound) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  AppFixture server_side(std::string("mode: server\n") + kProbe);
  AnnouncingProcess announcing(server_side.server->port());
  novatrio::run_startup_event(*server_side.app);
  ASSERT_TRUE(novatrio::server_announcer().running());
  std::this_thread::sleep_for(1200ms);  // probed and announced

  std::vector<std::string> twin_log;
  {
    novatrio::NovatrioAnnouncer twin([&](LogLevel, const std::string& line) { twin_log.push_back(line); });
    const std::string name = novatrio::computer_name();
    twin.start({9123, "1.2.3", "127.0.0.2", name});
    std::this_thread::sleep_for(1500ms);

    AppFixture client_side(kProbe);
    auto office = client_side.signed_in();
    const Json found = discover(office);
    ASSERT_EQ(found["count"], 2) << found.dump();
    std::set<std::pair<std::string, std::string>> servers;
    for (const auto& s : found["servers"]) servers.insert({s["name"].get<std::string>(), s["url"].get<std::string>()});
    const std::string renamed = platform::net::mdns::numbered_instance(name, 2);
    EXPECT_EQ(servers, (std::set<std::pair<std::string, std::string>>{
                           {name, "http://127.0.0.1:" + std::to_string(server_side.server->port())},
                           {renamed, "http://127.0.0.2:9123"}}));
    twin.stop();
    EXPECT_NE(std::find(twin_log.begin(), twin_log.end(),
                        "mDNS: il nome «" + name + "» è già usato da un altro server in rete: annunciato come «" +
                            renamed + "»"),
              twin_log.end())
        << ::testing::PrintToString(twin_log);
  }
}

// The office network gives the server a new address (a new DHCP lease): the
// announcement goes on, with the new address, and the page still says so.
TEST(NetworkLive, TheAnnouncementFollowsANewLease) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  if (auto why = netns_test::run(netns_test::kVethPair); !why.empty())
    GTEST_SKIP() << "no veth pair in the private network: " << why;
  ASSERT_EQ(netns_test::run(netns_test::kOfficeInterface), "");
  // The machine's own address is the one it uses towards the office network.
  const std::string probe = "network:\n  local_ip_probe: 10.77.0.254\n";
  AppFixture server_side(std::string("mode: server\n") + probe);
  AnnouncingProcess announcing(server_side.server->port());
  novatrio::run_startup_event(*server_side.app);
  ASSERT_TRUE(novatrio::server_announcer().running());
  AppFixture client_side(probe);
  auto office = client_side.signed_in();
  const std::string port = std::to_string(server_side.server->port());
  const auto urls = [&] {
    std::vector<std::string> out;
    const Json found = discover(office);
    for (const auto& s : found["servers"]) out.push_back(s["url"]);
    return out;
  };
  EXPECT_EQ(urls(), std::vector<std::string>{"http://10.77.0.1:" + port});
  ASSERT_EQ(netns_test::run(netns_test::kNewLease), "");
  EXPECT_EQ(urls(), std::vector<std::string>{"http://10.77.0.2:" + port});
  EXPECT_TRUE(novatrio::server_announcer().running());
  EXPECT_NE(server_side.signed_in().get("/settings/network").body.find("Attivo"), std::string::npos);
}
