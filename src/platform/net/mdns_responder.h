#pragma once
// A multicast DNS responder for one DNS-SD service instance: probes that
// its names are free (taking "name (2)" when another host has them),
// announces it, answers queries for it while running and says goodbye
// (TTL 0) when stopped.
#include <chrono>
#include <cstdint>
#include <functional>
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
  const ServiceAnnouncement& service() const { return s_; }
  // PTR, SRV, TXT and A (and NSEC saying the host has no other address); a
  // goodbye sends them with TTL 0.
  Message announcement(bool goodbye, Clock::time_point now);

  // --- Probing: the instance (SRV, TXT) and host (A) names are this
  // responder's alone; the PTR of the service type is shared.

  // Which of the names owned alone another host claims.
  struct Conflict {
    bool instance = false;
    bool host = false;
    bool any() const { return instance || host; }
  };
  // The query asking whether anyone else holds the names, with the records
  // proposed for them in its authority section.
  Message probe() const;
  // The names a response claims with other data than this responder's
  // (goodbyes and identical records are no conflict).
  Conflict conflicts_in(const Message& response) const;
  // Whether `query` is another host's probe for one of these names that
  // wins the tie-break against this responder's own records.
  bool loses_to(const Message& query) const;
  // Moves each conflicting name to its next attempt: "vm (2)", host "vm-2".
  void rename(const Conflict& which);
  void set_address(const Ipv4& address);

  // The reply to a query, or nothing when no question is about this
  // service or every answer is already known to the asker or was
  // multicast less than a second ago. `legacy`: the query came from a port
  // other than 5353, so the reply goes back to it alone, with the query's
  // id and questions, TTLs of at most 10 s and no cache-flush bits.
  std::optional<Reply> answer(const Message& query, bool legacy, Clock::time_point now);

 private:
  enum Kind { kPtr, kSrv, kTxt, kA, kNsec, kEnumeration, kKinds };
  Record record(Kind k) const;
  std::vector<Record> owned_records() const;
  void add_answers_for(const Question& q, std::vector<Kind>& kinds) const;
  bool known_to_asker(const Message& query, const Record& r) const;

  ServiceAnnouncement s_;
  Name instance_name_;
  std::string base_instance_;
  std::string base_host_label_;
  int instance_attempt_ = 1;
  int host_attempt_ = 1;
  Clock::time_point last_multicast_[kKinds]{};
};

// What the running responder asks of its owner, on its own thread.
struct ResponderHooks {
  // The address to announce now, asked whenever the network may have
  // changed (after a failed send, and every few seconds); nothing keeps
  // the last one. Unset: the address given at start holds.
  std::function<std::optional<Ipv4>()> current_address;
  // Another host had the name: the instance label used from now on.
  std::function<void(const std::string& instance)> renamed;
};

// The running responder: its own thread and endpoint on port 5353.
// start() and stop() may be called at any time, from any thread.
class Responder {
 public:
  Responder();
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Stops a running instance first, then opens the endpoint and probes
  // three times 250 ms apart; with no conflict, announces twice a second
  // apart and answers queries. A conflict renames and probes again. Send
  // failures never stop it: it looks at the interfaces and the address
  // again and goes on. Throws when the endpoint cannot be opened or the
  // first probe cannot be sent.
  void start(const ServiceAnnouncement& service, ResponderHooks hooks = {});
  // Says goodbye (when it had announced) and closes; does nothing when not running.
  void stop();
  // Started, not stopped, and its thread still serving.
  bool running() const;
  // The instance label in use, empty when not running.
  std::string instance() const;

 private:
  struct Running;
  void stop_locked();

  mutable std::mutex mutex_;
  std::unique_ptr<Running> running_;
};

}  // namespace platform::net::mdns
