// The browser and the responder on a real (private) multicast network.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <random>
#include <thread>

#include "mdns_lab.h"
#include "mdns_netns.h"
#include "platform/net/mdns_socket.h"

namespace mdns = platform::net::mdns;
namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

using mdns_lab::browse_for;
using mdns_lab::kType;
using mdns_lab::service;

// A plain socket on the group that records every message for a while.
std::vector<mdns::Message> listen_on_group(std::chrono::milliseconds how_long, const std::function<void()>& meanwhile) {
  asio::io_context io;
  udp::socket s(io, udp::v4());
  s.set_option(udp::socket::reuse_address(true));
  s.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
  s.bind(udp::endpoint(asio::ip::address_v4::any(), mdns::kPort));
  s.set_option(asio::ip::multicast::join_group(mdns::kGroup, asio::ip::make_address_v4("127.0.0.1")));
  std::vector<mdns::Message> seen;
  std::array<std::uint8_t, 9001> buf{};
  udp::endpoint from;
  std::function<void()> next = [&] {
    s.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      try {
        seen.push_back(mdns::parse_message(std::span<const std::uint8_t>(buf.data(), n)));
      } catch (const mdns::FormatError&) {
      }
      next();
    });
  };
  next();
  std::thread t([&] { io.run_for(how_long); });
  meanwhile();
  t.join();
  return seen;
}

bool has_ptr_with_ttl(const std::vector<mdns::Message>& seen, bool zero) {
  for (const auto& m : seen) {
    if (!m.is_response()) continue;
    for (const auto& r : m.answers)
      if (r.type == mdns::kTypePtr && r.name == kType && ((r.ttl == 0) == zero)) return true;
  }
  return false;
}

}  // namespace

TEST(MdnsNetwork, BrowserFindsTheResponderAndItsGoodbyeIsHeard) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  mdns::Responder responder;
  const auto seen = listen_on_group(3500ms, [&] {
    responder.start(service("alfa", 8000));
    EXPECT_TRUE(responder.running());
    const auto start = std::chrono::steady_clock::now();
    const auto found = browse_for(1500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 2500ms);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, kType.prefixed("alfa"));
    EXPECT_EQ(found[0].port, 8000);
    EXPECT_EQ(found[0].ipv4, (std::vector<mdns::Ipv4>{{192, 0, 2, 7}}));
    EXPECT_EQ(found[0].txt, (mdns::TxtData{"version=2.0", "hostname=alfa"}));
    responder.stop();
    EXPECT_FALSE(responder.running());
  });
  EXPECT_TRUE(has_ptr_with_ttl(seen, false)) << "no announcement";
  EXPECT_TRUE(has_ptr_with_ttl(seen, true)) << "no goodbye";
}

TEST(MdnsNetwork, ResponderRestartsWithNewDetailsAndStopsAnswering) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  mdns::Responder responder;
  responder.start(service("beta", 8000));
  responder.start(service("beta", 9001));  // a running responder is replaced
  auto found = browse_for(1200ms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, 9001);
  responder.stop();
  responder.stop();  // twice is harmless
  EXPECT_TRUE(browse_for(1200ms).empty());
  responder.start(service("beta", 9002));
  found = browse_for(1200ms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, 9002);
}

TEST(MdnsNetwork, OneShotQueryFromAnotherPortIsAnsweredByUnicast) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  mdns::Responder responder;
  responder.start(service("gamma", 8080));
  std::this_thread::sleep_for(1200ms);  // past both announcements
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  mdns::Message q;
  q.id = 0xBEEF;
  q.questions.push_back({kType.prefixed("gamma"), mdns::kTypeSrv, mdns::kClassIn, false});
  const auto bytes = mdns::serialize_message(q);
  s.send_to(asio::buffer(bytes), udp::endpoint(mdns::kGroup, mdns::kPort));
  std::array<std::uint8_t, 9001> buf{};
  udp::endpoint from;
  std::size_t n = 0;
  s.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t got) {
    if (!ec) n = got;
  });
  io.run_for(2s);
  ASSERT_GT(n, 0u) << "no unicast reply";
  const auto reply = mdns::parse_message(std::span<const std::uint8_t>(buf.data(), n));
  EXPECT_EQ(reply.id, 0xBEEF);
  ASSERT_EQ(reply.answers.size(), 1u);
  EXPECT_EQ(std::get<mdns::SrvData>(reply.answers[0].data).port, 8080);
  EXPECT_LE(reply.answers[0].ttl, 10u);
}

TEST(MdnsNetwork, HostileTrafficDoesNotStopOrSlowTheBrowser) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  mdns::Responder responder;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    asio::io_context io;
    udp::socket s(io, udp::v4());
    s.set_option(udp::socket::reuse_address(true));
    s.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    s.bind(udp::endpoint(asio::ip::address_v4::any(), mdns::kPort));
    std::mt19937 rng(7);
    // Responses naming hundreds of instances of another service, a pointer
    // loop, and noise.
    const auto other = mdns::Name::from_dotted("_altro._tcp.local.");
    mdns::Message many;
    many.flags = mdns::kFlagResponse;
    for (int i = 0; i < 300; ++i) many.answers.push_back(mdns::make_ptr(other, other.prefixed("x" + std::to_string(i)), 120));
    const auto many_bytes = mdns::serialize_message(many);
    const std::vector<std::uint8_t> loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 9, 0, 2, 0xC0, 12};
    const udp::endpoint group(mdns::kGroup, mdns::kPort);
    while (!stop) {
      boost::system::error_code ec;
      std::vector<std::uint8_t> noise(rng() % 1500);
      for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
      s.send_to(asio::buffer(noise), group, 0, ec);
      s.send_to(asio::buffer(loop), group, 0, ec);
      s.send_to(asio::buffer(many_bytes), group, 0, ec);
      std::this_thread::sleep_for(10ms);
    }
  });
  // The service appears while the browser is already listening to the flood.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    responder.start(service("delta", 8000));
  });
  const auto start = std::chrono::steady_clock::now();
  const auto found = browse_for(2000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  later.join();
  stop = true;
  flood.join();
  EXPECT_LT(took, 3s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, kType.prefixed("delta"));
}

TEST(MdnsNetwork, AnIndependentBrowserSeesTheResponder) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  if (auto why = netns_test::zeroconf_missing(); !why.empty()) GTEST_SKIP() << why;
  const auto script = std::filesystem::temp_directory_path() / ("zc_browse_" + std::to_string(::getpid()) + ".py");
  std::ofstream(script) << R"PY(
import sys, time
from zeroconf import Zeroconf, ServiceBrowser, IPVersion
zc = Zeroconf(ip_version=IPVersion.V4Only)
class L:
    def add_service(self, z, t, n):
        info = z.get_service_info(t, n, timeout=3000)
        if info:
            print("found", n, info.port, info.parsed_addresses()[0], info.properties.get(b"version").decode(), flush=True)
    def update_service(self, *a): pass
    def remove_service(self, z, t, n): print("removed", n, flush=True)
ServiceBrowser(zc, "_prova._tcp.local.", L())
print("browsing", flush=True)
time.sleep(20)
)PY";
  netns_test::Peer peer({netns_test::kPython, script.string()});
  ASSERT_TRUE(peer.wait_for("browsing", 10s));
  mdns::Responder responder;
  responder.start(service("epsilon", 8765));
  EXPECT_TRUE(peer.wait_for("found epsilon._prova._tcp.local. 8765 192.0.2.7 2.0", 8s));
  responder.stop();
  EXPECT_TRUE(peer.wait_for("removed epsilon._prova._tcp.local.", 8s));
  std::filesystem::remove(script);
}
