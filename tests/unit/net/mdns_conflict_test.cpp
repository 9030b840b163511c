// Two servers with the same name on one network: the one that comes second
// (or loses the tie-break when both start at once) renames itself as
// DNS-SD does, and both are found. Inside a private network only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "mdns_lab.h"
#include "mdns_netns.h"
#include "platform/net/mdns_probe.h"
#include "platform/net/mdns_socket.h"

namespace mdns = platform::net::mdns;
namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using mdns_lab::kType;
using mdns_lab::service;

namespace {

// Waits until the responder uses `name`.
bool named(const mdns::Responder& r, const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (r.instance() != name) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// "instance host port", sorted.
std::vector<std::string> found(std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  for (const auto& s : mdns_lab::browse_for(timeout))
    out.push_back(s.name.labels().front() + " " + s.host.text() + " " + std::to_string(s.port));
  std::sort(out.begin(), out.end());
  return out;
}

// A zeroconf peer: browses the test service type and prints what it finds;
// with a name, first registers that service (renaming as zeroconf does).
std::filesystem::path zeroconf_script() {
  const auto script = std::filesystem::temp_directory_path() / ("zc_conflict_" + std::to_string(::getpid()) + ".py");
  std::ofstream(script) << R"PY(
import socket, sys, time
from zeroconf import Zeroconf, ServiceBrowser, ServiceInfo, IPVersion
zc = Zeroconf(ip_version=IPVersion.V4Only)
if len(sys.argv) > 1:
    info = ServiceInfo("_prova._tcp.local.", sys.argv[1] + "._prova._tcp.local.", port=int(sys.argv[2]),
                       addresses=[socket.inet_aton("192.0.2.9")], server="zc.local.", properties={})
    zc.register_service(info, allow_name_change=True)
    print("registered", info.name, flush=True)
class L:
    def add_service(self, z, t, n):
        info = z.get_service_info(t, n, timeout=3000)
        if info:
            print("found", n, info.port, flush=True)
    def update_service(self, *a): pass
    def remove_service(self, *a): pass
ServiceBrowser(zc, "_prova._tcp.local.", L())
print("browsing", flush=True)
time.sleep(30)
)PY";
  return script;
}

// Every line the peer prints within `timeout`.
std::set<std::string> lines_of(netns_test::Peer& peer, std::chrono::milliseconds timeout) {
  std::set<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto l = peer.line(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
    out.insert(*l);
  return out;
}

}  // namespace

TEST(MdnsConflict, TheSecondServerOfANameTakesNameTwo) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  struct Case {
    const char* what;
    mdns::Ipv4 second_address;
    std::vector<std::string> found;
  };
  // On one machine the host name and address are shared: only the instance
  // renames. On another machine the host name conflicts too.
  const std::vector<Case> cases = {
      {"same machine", {192, 0, 2, 7}, {"vm (2) vm.local. 8001", "vm vm.local. 8000"}},
      {"other machine", {192, 0, 2, 8}, {"vm (2) vm-2.local. 8001", "vm vm.local. 8000"}},
  };
  for (const auto& c : cases) {
    mdns::Responder first, second;
    first.start(service("vm", 8000));
    ASSERT_TRUE(named(first, "vm", 10ms));
    std::this_thread::sleep_for(1200ms);  // probed and announced
    std::vector<std::string> renamed;
    mdns::ResponderHooks hooks;
    hooks.renamed = [&](const std::string& name) { renamed.push_back(name); };
    second.start(service("vm", 8001, c.second_address), hooks);
    EXPECT_TRUE(named(second, "vm (2)", 3s)) << c.what << ": " << second.instance();
    EXPECT_EQ(first.instance(), "vm") << c.what;
    EXPECT_EQ(found(1500ms), c.found) << c.what;
    // The renamed one's goodbye takes nothing from the first.
    second.stop();
    EXPECT_EQ(renamed, std::vector<std::string>{"vm (2)"}) << c.what;  // read once its thread ended
    EXPECT_EQ(found(1200ms), std::vector<std::string>{"vm vm.local. 8000"}) << c.what;
  }
}

TEST(MdnsConflict, TwoStartedAtOnceEndWithOneNameEach) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  mdns::Responder a, b;
  auto start_a = std::async(std::launch::async, [&] { a.start(service("vm", 8000)); });
  auto start_b = std::async(std::launch::async, [&] { b.start(service("vm", 8001, {192, 0, 2, 8})); });
  start_a.get();
  start_b.get();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::set<std::string>{a.instance(), b.instance()} != std::set<std::string>{"vm", "vm (2)"} &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ((std::set<std::string>{a.instance(), b.instance()}), (std::set<std::string>{"vm", "vm (2)"}));
  std::this_thread::sleep_for(1500ms);  // the renamed one probed and announced
  const auto list = found(1500ms);
  ASSERT_EQ(list.size(), 2u) << ::testing::PrintToString(list);
  EXPECT_TRUE(list[0].starts_with("vm (2) vm-2.local. ")) << list[0];
  EXPECT_TRUE(list[1].starts_with("vm vm.local. ")) << list[1];
}

TEST(MdnsConflict, AnIndependentImplementationAgreesOnWhoRenames) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  if (auto why = netns_test::zeroconf_missing(); !why.empty()) GTEST_SKIP() << why;
  const auto script = zeroconf_script();
  {
    // zeroconf holds the name first: the responder becomes «vm (2)».
    netns_test::Peer peer({netns_test::kPython, script.string(), "vm", "9000"});
    ASSERT_TRUE(peer.wait_for("registered vm._prova._tcp.local.", 10s));
    mdns::Responder responder;
    responder.start(service("vm", 8000));
    EXPECT_TRUE(named(responder, "vm (2)", 4s)) << responder.instance();
    const auto seen = lines_of(peer, 4s);
    EXPECT_TRUE(seen.contains("found vm._prova._tcp.local. 9000")) << ::testing::PrintToString(seen);
    EXPECT_TRUE(seen.contains("found vm (2)._prova._tcp.local. 8000")) << ::testing::PrintToString(seen);
  }
  {
    // The responder holds it first: zeroconf hears its answer and renames.
    mdns::Responder responder;
    responder.start(service("vm", 8000));
    // Only once it answers for the name does it hold it (a loaded machine
    // may take longer than the probes' 750 ms).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (found(500ms) != std::vector<std::string>{"vm vm.local. 8000"} && std::chrono::steady_clock::now() < deadline) {
    }
    netns_test::Peer peer({netns_test::kPython, script.string(), "vm", "9000"});
    EXPECT_TRUE(peer.wait_for("registered vm-2._prova._tcp.local.", 10s));
    EXPECT_EQ(responder.instance(), "vm");
    EXPECT_EQ(found(1500ms), (std::vector<std::string>{"vm vm.local. 8000", "vm-2 zc.local. 9000"}));
  }
  std::filesystem::remove(script);
}

TEST(MdnsConflict, ANetworkThatClaimsEveryNameCannotRenameItWithoutEnd) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  // Responses claiming "vm" and its next hundred names, ten times a second.
  mdns::Message claims;
  claims.flags = mdns::kFlagResponse;
  for (int n = 1; n <= 100; ++n) {
    const auto owner = kType.prefixed(mdns::numbered_instance("vm", n));
    claims.answers.push_back(mdns::make_srv(owner, {0, 0, 1, mdns::Name::from_dotted("altro.local.")}, 120));
  }
  const auto bytes = mdns::serialize_message(claims);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    while (!stop) {
      boost::system::error_code ec;
      s.send_to(asio::buffer(bytes), udp::endpoint(mdns::kGroup, mdns::kPort), 0, ec);
      std::this_thread::sleep_for(10ms);
    }
  });
  mdns::Responder responder;
  responder.start(service("vm", 8000));
  std::this_thread::sleep_for(3s);
  const std::string name = responder.instance();
  stop = true;
  flood.join();
  // One rename per probe sent, and past fifteen in ten seconds a probe
  // every five seconds.
  ASSERT_TRUE(name.starts_with("vm (")) << name;
  EXPECT_LE(std::stoi(name.substr(4)), 17) << name;
  EXPECT_TRUE(responder.running());
}
