// The responder on an office interface whose address changes, as a new DHCP
// lease makes it: sends through the old address fail, and the responder
// must go on with the new one. Inside a private network only.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "mdns_lab.h"
#include "mdns_netns.h"
#include "platform/net/mdns_socket.h"

namespace mdns = platform::net::mdns;
namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// The address of the office interface now, as the application reads its own.
std::optional<mdns::Ipv4> office_address() {
  const auto list = mdns::multicast_interfaces();
  if (list.empty()) return std::nullopt;
  return list.front().to_bytes();
}

std::vector<mdns::Ipv4> addresses_found(std::chrono::milliseconds timeout) {
  std::vector<mdns::Ipv4> out;
  for (const auto& s : mdns_lab::browse_for(timeout)) out.insert(out.end(), s.ipv4.begin(), s.ipv4.end());
  return out;
}

}  // namespace

TEST(MdnsAddressChange, TheResponderAnswersAgainWithTheNewAddress) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  if (auto why = netns_test::run(netns_test::kVethPair); !why.empty())
    GTEST_SKIP() << "no veth pair in the private network: " << why;
  ASSERT_EQ(netns_test::run(netns_test::kOfficeInterface), "");
  mdns::Responder responder;
  mdns::ResponderHooks hooks;
  hooks.current_address = office_address;
  responder.start(mdns_lab::service("vm", 8000, {10, 77, 0, 1}), hooks);
  EXPECT_EQ(addresses_found(1500ms), (std::vector<mdns::Ipv4>{{10, 77, 0, 1}}));

  ASSERT_EQ(netns_test::run(netns_test::kNewLease), "");
  // The browser's query is the first thing the responder answers through
  // the lost address: it keeps serving, and with the new one.
  EXPECT_EQ(addresses_found(2500ms), (std::vector<mdns::Ipv4>{{10, 77, 0, 2}}));
  EXPECT_TRUE(responder.running());
  EXPECT_EQ(addresses_found(1500ms), (std::vector<mdns::Ipv4>{{10, 77, 0, 2}})) << "answers again";
}

TEST(MdnsAddressChange, AHandlerThatThrowsDoesNotEndTheReceiving) {
  NOVATRIO_IN_PRIVATE_NETWORK();
  asio::io_context io;
  mdns::Endpoint endpoint(io, false);
  int calls = 0;
  endpoint.start_receiving([&](const mdns::Message&, const udp::endpoint&) {
    if (++calls == 1) throw std::runtime_error("the first one fails");
  });
  udp::socket sender(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto bytes = mdns::serialize_message(mdns::Message{});
  for (int i = 0; i < 2; ++i) sender.send_to(asio::buffer(bytes), udp::endpoint(mdns::kGroup, mdns::kPort));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (calls < 2 && std::chrono::steady_clock::now() < deadline) {
    try {
      io.run_for(100ms);
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(calls, 2);
}
