#pragma once
// DNS-SD browsing over multicast DNS: asks for the instances of one
// service type, then for each instance's SRV, TXT and address records, and
// reports every instance once. Time and memory are bounded whatever the
// network sends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/net/mdns_message.h"

namespace platform::net::mdns {

struct ServiceInstance {
  Name name;  // <instance>.<service type>
  Name host;  // the SRV target
  std::uint16_t port = 0;
  std::vector<Ipv4> ipv4;  // in the order they arrived
  std::vector<Ipv6> ipv6;
  TxtData txt;  // the TXT strings as sent; empty when none arrived
};

struct BrowseLimits {
  std::size_t max_services = 64;
  std::size_t max_addresses = 8;  // per family, per service
  std::size_t max_detail_queries = 3;  // per service
};

// One browse's state, without sockets: fed with the messages that arrive,
// it says what to ask and when.
class BrowseState {
 public:
  using Clock = std::chrono::steady_clock;

  BrowseState(Name service_type, Clock::time_point start, BrowseLimits limits = {});

  // The queries due at `now`: the service-type question on a doubling
  // schedule (with the instances already known as known answers), and
  // questions for the details still missing.
  std::vector<Message> queries_due(Clock::time_point now);
  Clock::time_point next_due() const;

  // Takes one received response. Returns the instances it completed
  // (SRV, TXT and at least one address), each only once. Records with TTL 0
  // (goodbyes) and answers that are not about this service are ignored.
  std::vector<ServiceInstance> receive(const Message& response, Clock::time_point now);

  // At the end of the browse: the instances with an SRV record not yet
  // reported (missing TXT or addresses), each once.
  std::vector<ServiceInstance> finish();

 private:
  struct Entry {
    ServiceInstance info;
    std::uint32_t ptr_ttl = 0;
    bool have_srv = false;
    bool have_txt = false;
    bool reported = false;
    std::size_t detail_queries = 0;
    Clock::time_point next_detail;
    bool complete() const { return have_srv && have_txt && (!info.ipv4.empty() || !info.ipv6.empty()); }
  };

  Entry* find(const Name& instance);
  void take_ptr(const Record& r, Clock::time_point now);
  void take_details(const Record& r);
  void take_address(const Record& r);
  std::vector<Question> detail_questions(Clock::time_point now);

  Name type_;
  BrowseLimits limits_;
  std::vector<Entry> entries_;
  Clock::time_point next_type_query_;
  Clock::duration type_interval_ = std::chrono::seconds(1);
};

// Browses every multicast interface for `timeout`. `on_service` runs on the
// calling thread for each instance as its details arrive, and at the end
// for those still partial. Throws (boost::system::system_error,
// std::runtime_error) when the endpoint cannot be opened or no query can
// be sent; exceptions from `on_service` are passed on.
void browse(const Name& service_type, std::chrono::milliseconds timeout,
            const std::function<void(const ServiceInstance&)>& on_service, BrowseLimits limits = {});

}  // namespace platform::net::mdns
