#pragma once
// The multicast DNS endpoint: UDP port 5353, shared with any other mDNS
// program on the machine, joined to 224.0.0.251 on every interface that
// can carry multicast.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/net/mdns_message.h"

namespace platform::net::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

inline constexpr unsigned short kPort = 5353;
inline const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

// IPv4 addresses of the interfaces that are up and carry multicast, each once.
std::vector<asio::ip::address_v4> multicast_interfaces();

class Endpoint {
 public:
  using Handler = std::function<void(const Message&, const udp::endpoint& sender)>;

  // Binds port 5353 and joins the group. With allow_other_port, a port 5353
  // that cannot be bound gives an ephemeral port instead (a one-shot
  // querier; responders then answer it by unicast). Throws
  // boost::system::system_error or std::runtime_error.
  Endpoint(asio::io_context& io, bool allow_other_port);

  // To the group on every joined interface; throws when no send went out
  // (an interface whose address went away, as a new DHCP lease does).
  void send_multicast(std::span<const std::uint8_t> bytes);
  // Errors are ignored: a unicast reply is a courtesy.
  void send_unicast(std::span<const std::uint8_t> bytes, const udp::endpoint& to);

  // Calls `handler` for every well-formed message until close(); anything
  // that does not parse, or is larger than a message may be, is dropped.
  // What the handler throws leaves its io_context's run(), yet the next
  // message is read all the same.
  void start_receiving(Handler handler);
  void close();
  bool on_mdns_port() const { return on_mdns_port_; }
  unsigned short local_port() const;

  // Takes the interfaces as they are now: joins the group on new ones and
  // sends there. True when the list changed.
  bool refresh_interfaces();
  const std::vector<asio::ip::address_v4>& interfaces() const { return interfaces_; }

 private:
  void receive_next();
  // The interfaces of multicast_interfaces() that could join the group.
  std::vector<asio::ip::address_v4> join_interfaces();

  udp::socket socket_;
  std::vector<asio::ip::address_v4> interfaces_;  // empty: the system's default
  bool on_mdns_port_ = false;
  Handler handler_;
  udp::endpoint sender_;
  std::array<std::uint8_t, kMaxMessageSize + 1> buffer_{};
};

}  // namespace platform::net::mdns
