// Two installations on one private multicast network: one in server mode
// announces itself from the start, the other finds it with the discovery
// route, tests it and saves it as its server. Every test here runs inside a
// network namespace it made itself.
#include <gtest/gtest.h>

#include <future>

#include "../unit/net/mdns_netns.h"
#include "app/network_settings.h"
#include "app_fixture.h"

using apptest::AppFixture;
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
  // The server's version route belongs to the REST interface: until it is
  // mounted the server answers 404, which still proves it was reached.
  if (tested["success"] == true) {
    EXPECT_EQ(tested["server_info"]["app"], "Novatrio") << tested.dump();
  } else {
    EXPECT_EQ(tested, (Json{{"success", false}, {"error", "Errore HTTP 404"}}));
  }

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
