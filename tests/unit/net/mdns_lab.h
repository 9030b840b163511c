#pragma once
// What the multicast tests share: a test service and a browse that
// collects what it finds. Use inside a private network only (mdns_netns.h).
#include <chrono>
#include <string>
#include <vector>

#include "platform/net/mdns_browser.h"
#include "platform/net/mdns_responder.h"

namespace mdns_lab {

namespace mdns = platform::net::mdns;

inline const mdns::Name kType = mdns::Name::from_dotted("_prova._tcp.local.");

inline mdns::ServiceAnnouncement service(const std::string& name, std::uint16_t port,
                                         mdns::Ipv4 address = {192, 0, 2, 7}) {
  mdns::ServiceAnnouncement s;
  s.instance = name;
  s.service_type = kType;
  s.host = mdns::Name::from_dotted(name + ".local.");
  s.port = port;
  s.address = address;
  s.txt = {"version=2.0", "hostname=" + name};
  return s;
}

inline std::vector<mdns::ServiceInstance> browse_for(std::chrono::milliseconds timeout) {
  std::vector<mdns::ServiceInstance> found;
  mdns::browse(kType, timeout, [&](const mdns::ServiceInstance& s) { found.push_back(s); });
  return found;
}

}  // namespace mdns_lab
