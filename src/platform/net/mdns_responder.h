#pragma once
// A multicast DNS responder for one DNS-SD service instance: announces it
// when started, answers queries for it while running and says goodbye
// (TTL 0) when stopped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/mdns_message.h"

namespace platform::net::mdns {

struct ServiceAnnouncement {
  std::string instance;  // one label, e.g. the computer's name
  Name service_type;     // e.g. _http._tcp.local.
  Name host;             // e.g. computer.local.
  std::uint16_t port = 0;
  Ipv4 address{};
  TxtData txt;  // "key=value" strings
  std::uint32_t host_ttl = 120;   // SRV, A
  std::uint32_t other_ttl = 4500;  // PTR, TXT
};

// What the responder says, without sockets. Not thread-safe.
class ResponderRecords {
 public:
  using Clock = std::chrono::steady_clock;

  struct Reply {
    Message message;
    bool unicast = false;  // to the sender, not the group
  };

  // Throws FormatError when the instance or names cannot be written.
  explicit ResponderRecords(ServiceAnnouncement service);

  Name instance_name() const;
  // PTR, SRV, TXT and A (and NSEC saying the host has no other address); a
  // goodbye sends them with TTL 0.
  Message announcement(bool goodbye, Clock::time_point now);

  // The reply to a query, or nothing when no question is about this
  // service or every answer is already known to the asker or was
  // multicast less than a second ago. `legacy`: the query came from a port
  // other than 5353, so the reply goes back to it alone, with the query's
  // id and questions, TTLs of at most 10 s and no cache-flush bits.
  std::optional<Reply> answer(const Message& query, bool legacy, Clock::time_point now);

 private:
  enum Kind { kPtr, kSrv, kTxt, kA, kNsec, kEnumeration, kKinds };
  Record record(Kind k) const;
  void add_answers_for(const Question& q, std::vector<Kind>& kinds) const;
  bool known_to_asker(const Message& query, const Record& r) const;

  ServiceAnnouncement s_;
  Name instance_name_;
  Clock::time_point last_multicast_[kKinds]{};
};

// The running responder: its own thread and endpoint on port 5353.
// start() and stop() may be called at any time, from any thread.
class Responder {
 public:
  Responder();
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Stops a running instance first, then opens the endpoint, announces
  // twice a second apart and answers queries. Throws when the endpoint
  // cannot be opened or the announcement cannot be sent.
  void start(const ServiceAnnouncement& service);
  // Says goodbye and closes; does nothing when not running.
  void stop();
  bool running() const;

 private:
  struct Running;
  void stop_locked();

  mutable std::mutex mutex_;
  std::unique_ptr<Running> running_;
};

}  // namespace platform::net::mdns
