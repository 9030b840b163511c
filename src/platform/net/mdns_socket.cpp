#include "platform/net/mdns_socket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/multicast.hpp>
#include <optional>
#include <stdexcept>

namespace platform::net::mdns {

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

void open_shared(udp::socket& s, unsigned short port) {
  s.open(udp::v4());
  s.set_option(udp::socket::reuse_address(true));
  s.set_option(ReusePort(true));
  s.set_option(asio::ip::multicast::hops(255));
  s.set_option(asio::ip::multicast::enable_loopback(true));
  // Room for a burst of answers (or of noise) while one is being read.
  boost::system::error_code ec;
  s.set_option(asio::socket_base::receive_buffer_size(256 * 1024), ec);
  s.bind(udp::endpoint(asio::ip::address_v4::any(), port));
}

}  // namespace

std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

Endpoint::Endpoint(asio::io_context& io, bool allow_other_port) : socket_(io) {
  boost::system::error_code ec;
  try {
    open_shared(socket_, kPort);
    on_mdns_port_ = true;
  } catch (const boost::system::system_error&) {
    if (!allow_other_port) throw;
    socket_.close(ec);
    open_shared(socket_, 0);
  }
  interfaces_ = join_interfaces();
  if (interfaces_.empty() && on_mdns_port_) {
    // No interface flagged for multicast: let the routing table choose.
    socket_.set_option(asio::ip::multicast::join_group(kGroup));
  }
}

std::vector<asio::ip::address_v4> Endpoint::join_interfaces() {
  std::vector<asio::ip::address_v4> joined;
  for (const auto& iface : multicast_interfaces()) {
    if (on_mdns_port_) {
      boost::system::error_code ec;
      socket_.set_option(asio::ip::multicast::join_group(kGroup, iface), ec);
      // Already a member there: the interface kept its membership when its
      // address changed.
      if (ec && ec != asio::error::address_in_use) continue;
    }
    joined.push_back(iface);
  }
  return joined;
}

bool Endpoint::refresh_interfaces() {
  auto now = join_interfaces();
  if (now == interfaces_) return false;
  interfaces_ = std::move(now);
  return true;
}

void Endpoint::send_multicast(std::span<const std::uint8_t> bytes) {
  const udp::endpoint group(kGroup, kPort);
  boost::system::error_code last;
  bool sent = false;
  if (interfaces_.empty()) {
    // Whatever interface an earlier list named may be gone.
    socket_.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::any()), last);
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), group, 0, last);
    sent = !last;
  }
  for (const auto& iface : interfaces_) {
    boost::system::error_code ec;
    socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
    if (!ec) socket_.send_to(asio::buffer(bytes.data(), bytes.size()), group, 0, ec);
    if (ec) last = ec;
    else sent = true;
  }
  if (!sent) throw boost::system::system_error(last, "mDNS multicast send");
}

void Endpoint::send_unicast(std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
}

void Endpoint::start_receiving(Handler handler) {
  handler_ = std::move(handler);
  receive_next();
}

void Endpoint::receive_next() {
  socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    std::optional<Message> m;
    if (!ec && n <= kMaxMessageSize) {
      try {
        m = parse_message(std::span<const std::uint8_t>(buffer_.data(), n));
      } catch (const FormatError&) {
        // Whatever arrives on the group is untrusted; a bad message is dropped.
      }
    }
    const udp::endpoint from = sender_;
    // Armed before the handler runs, so that nothing it throws can end the loop.
    receive_next();
    if (m) handler_(*m, from);
  });
}

void Endpoint::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

unsigned short Endpoint::local_port() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec).port();
}

}  // namespace platform::net::mdns
