#include "platform/net/mdns_responder.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "platform/net/mdns_probe.h"
#include "platform/net/mdns_socket.h"

namespace platform::net::mdns {

namespace {

using namespace std::chrono_literals;

// A record is multicast at most once a second, except to defend it
// against another host's probe.
constexpr auto kMulticastInterval = 1s;
constexpr auto kDefenceInterval = 250ms;
constexpr auto kProbeInterval = 250ms;
constexpr int kProbes = 3;
constexpr auto kAnnounceInterval = 1s;
constexpr int kAnnouncements = 2;
// The loser of a simultaneous probe lets the winner finish first.
constexpr auto kDeferAfterLoss = 1s;
// Past 15 conflicts in 10 s, probes go out 5 s apart: a network that
// claims every name tried cannot keep the responder busy.
constexpr std::size_t kConflictBurst = 15;
constexpr auto kConflictWindow = 10s;
constexpr auto kConflictBackoff = 5s;
// The interfaces and the address are looked at this often, and again after
// a failed send (at most once a second).
constexpr auto kWatchInterval = 5s;
constexpr auto kRecheckAfterError = 1s;
// Replies to one-shot queriers are not cached for long.
constexpr std::uint32_t kLegacyTtl = 10;

const Name& enumeration_name() {
  static const Name n = Name::from_dotted("_services._dns-sd._udp.local.");
  return n;
}

}  // namespace

ResponderRecords::ResponderRecords(ServiceAnnouncement service)
    : s_(std::move(service)), instance_name_(s_.service_type.prefixed(s_.instance)), base_instance_(s_.instance) {
  for (const auto& t : s_.txt) {
    if (t.size() > 255) throw FormatError("TXT string longer than 255 bytes");
  }
  if (s_.host.empty()) throw FormatError("no host name");
  base_host_label_ = s_.host.labels().front();
}

Name ResponderRecords::instance_name() const { return instance_name_; }

Record ResponderRecords::record(Kind k) const {
  switch (k) {
    case kPtr:
      return make_ptr(s_.service_type, instance_name_, s_.other_ttl);
    case kSrv:
      return make_srv(instance_name_, SrvData{0, 0, s_.port, s_.host}, s_.host_ttl);
    case kTxt:
      return make_txt(instance_name_, s_.txt, s_.other_ttl);
    case kA:
      return make_a(s_.host, s_.address, s_.host_ttl);
    case kNsec:
      return Record{s_.host, kTypeNsec, kClassIn, true, s_.host_ttl, NsecData{s_.host, {kTypeA}}};
    case kEnumeration:
    case kKinds:
      break;
  }
  return make_ptr(enumeration_name(), s_.service_type, s_.other_ttl);
}

Message ResponderRecords::announcement(bool goodbye, Clock::time_point now) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  for (Kind k : {kPtr, kSrv, kTxt, kA}) {
    Record r = record(k);
    if (goodbye) r.ttl = 0;
    m.answers.push_back(std::move(r));
    if (!goodbye) last_multicast_[k] = now;
  }
  Record nsec = record(kNsec);
  if (goodbye) nsec.ttl = 0;
  m.additionals.push_back(std::move(nsec));
  return m;
}

std::vector<Record> ResponderRecords::owned_records() const { return {record(kSrv), record(kTxt), record(kA)}; }

Message ResponderRecords::probe() const {
  Message m;
  // No unicast-response bit: port 5353 is shared, and a unicast answer
  // reaches only one of the programs bound to it.
  m.questions = {Question{instance_name_, kTypeAny, kClassIn, false}, Question{s_.host, kTypeAny, kClassIn, false}};
  for (Record r : owned_records()) {
    r.cache_flush = false;
    m.authorities.push_back(std::move(r));
  }
  return m;
}

ResponderRecords::Conflict ResponderRecords::conflicts_in(const Message& response) const {
  Conflict c;
  if (!response.is_response() || !response.is_standard()) return c;
  const Record srv = record(kSrv), txt = record(kTxt), a = record(kA);
  for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
    for (const auto& r : *section) {
      if (r.ttl == 0 || r.rclass != kClassIn) continue;
      if (r.type == kTypeSrv && !r.same_data(srv) && r.name == instance_name_) c.instance = true;
      if (r.type == kTypeTxt && !r.same_data(txt) && r.name == instance_name_) c.instance = true;
      if (r.type == kTypeA && !r.same_data(a) && r.name == s_.host) c.host = true;
    }
  }
  return c;
}

bool ResponderRecords::loses_to(const Message& query) const {
  if (query.is_response() || !query.is_standard() || query.authorities.empty()) return false;
  std::vector<Record> theirs;
  bool instance = false, host = false;
  for (const auto& r : query.authorities) {
    if (r.rclass != kClassIn || r.type == kTypeNsec) continue;
    const bool is_instance = r.name == instance_name_;
    const bool is_host = !is_instance && r.name == s_.host;
    if (!is_instance && !is_host) continue;
    instance = instance || is_instance;
    host = host || is_host;
    theirs.push_back(r);
  }
  if (theirs.empty()) return false;
  // Both sides compare the records of the same names, so exactly one loses.
  std::vector<Record> ours;
  if (instance) ours = {record(kSrv), record(kTxt)};
  if (host) ours.push_back(record(kA));
  return compare_probe_records(ours, theirs) < 0;
}

void ResponderRecords::rename(const Conflict& which) {
  if (which.instance) {
    std::string next = numbered_instance(base_instance_, ++instance_attempt_);
    instance_name_ = s_.service_type.prefixed(next);
    s_.instance = std::move(next);
  }
  if (which.host) {
    std::vector<std::string> labels = s_.host.labels();
    labels.front() = numbered_host_label(base_host_label_, ++host_attempt_);
    s_.host = Name(std::move(labels));
  }
  std::fill(std::begin(last_multicast_), std::end(last_multicast_), Clock::time_point{});
}

void ResponderRecords::set_address(const Ipv4& address) {
  s_.address = address;
  last_multicast_[kA] = last_multicast_[kNsec] = Clock::time_point{};
}

void ResponderRecords::add_answers_for(const Question& q, std::vector<Kind>& kinds) const {
  if (q.qclass != kClassIn && q.qclass != kClassAny) return;
  const bool any = q.type == kTypeAny;
  if (q.name == s_.service_type && (any || q.type == kTypePtr)) kinds.push_back(kPtr);
  if (q.name == enumeration_name() && (any || q.type == kTypePtr)) kinds.push_back(kEnumeration);
  if (q.name == instance_name_) {
    if (any || q.type == kTypeSrv) kinds.push_back(kSrv);
    if (any || q.type == kTypeTxt) kinds.push_back(kTxt);
  }
  if (q.name == s_.host) {
    if (any || q.type == kTypeA) kinds.push_back(kA);
    if (q.type == kTypeAaaa) kinds.push_back(kNsec);
  }
}

bool ResponderRecords::known_to_asker(const Message& query, const Record& r) const {
  return std::any_of(query.answers.begin(), query.answers.end(),
                     [&](const Record& known) { return known.same_data(r) && known.ttl >= r.ttl / 2; });
}

std::optional<ResponderRecords::Reply> ResponderRecords::answer(const Message& query, bool legacy, Clock::time_point now) {
  if (query.is_response() || !query.is_standard()) return std::nullopt;
  std::vector<Kind> kinds;
  for (const auto& q : query.questions) add_answers_for(q, kinds);
  auto has = [&](Kind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };

  // A probe (a query with proposed records) for these names is answered
  // sooner: the prober must hear that they are taken.
  const auto interval =
      query.authorities.empty() ? Clock::duration(kMulticastInterval) : Clock::duration(kDefenceInterval);
  std::vector<Kind> answers;
  for (Kind k : kinds) {
    if (std::find(answers.begin(), answers.end(), k) != answers.end()) continue;
    if (known_to_asker(query, record(k))) continue;
    if (!legacy && now - last_multicast_[k] < interval) continue;
    answers.push_back(k);
  }
  if (answers.empty()) return std::nullopt;

  std::vector<Kind> extra;
  auto add_extra = [&](Kind k) {
    if (!has(k) && std::find(extra.begin(), extra.end(), k) == extra.end()) extra.push_back(k);
  };
  for (Kind k : answers) {
    if (k == kPtr) {
      for (Kind e : {kSrv, kTxt, kA, kNsec}) add_extra(e);
    } else if (k == kSrv) {
      add_extra(kA);
      add_extra(kNsec);
    } else if (k == kA) {
      add_extra(kNsec);
    } else if (k == kNsec) {
      add_extra(kA);
    }
  }

  Reply reply;
  Message& m = reply.message;
  m.flags = kFlagResponse | kFlagAuthoritative;
  auto fit = [&](Record r) {
    if (legacy) {
      r.ttl = std::min(r.ttl, kLegacyTtl);
      r.cache_flush = false;
    }
    return r;
  };
  for (Kind k : answers) m.answers.push_back(fit(record(k)));
  for (Kind k : extra) m.additionals.push_back(fit(record(k)));
  if (legacy) {
    m.id = query.id;
    m.questions = query.questions;
    reply.unicast = true;
  } else {
    for (Kind k : answers) last_multicast_[k] = now;
  }
  return reply;
}

// --- The running responder ---------------------------------------------------

// Everything below runs on the responder's own thread, except where said.
struct Responder::Running {
  using Clock = ResponderRecords::Clock;
  enum class Phase { probing, announced };

  asio::io_context io;
  ResponderRecords records;
  ResponderHooks hooks;
  Endpoint endpoint;
  asio::steady_timer step;   // the next probe or announcement
  asio::steady_timer watch;  // the next look at the network
  std::thread thread;
  std::atomic<bool> serving{true};
  Phase phase = Phase::probing;
  int sent = 0;  // probes or announcements of this phase sent
  bool owes_goodbye = false;
  std::deque<Clock::time_point> conflicts;
  Clock::time_point last_check{};
  mutable std::mutex name_mutex;  // `instance` is read from other threads
  std::string instance;

  Running(const ServiceAnnouncement& s, ResponderHooks h)
      : records(s), hooks(std::move(h)), endpoint(io, false), step(io), watch(io), instance(s.instance) {}

  template <class F>
  void schedule(Clock::duration delay, F f) {
    step.expires_after(delay);
    step.async_wait([f = std::move(f)](boost::system::error_code ec) {
      if (!ec) f();
    });
  }

  // A failed send is not the end: the network is looked at again once the
  // current step is done.
  void multicast(const Message& m) {
    try {
      endpoint.send_multicast(serialize_message(m));
    } catch (const std::exception&) {
      asio::post(io, [this] { check_network(true); });
    }
  }

  void begin_probing(Clock::duration delay) {
    phase = Phase::probing;
    sent = 0;
    schedule(delay, [this] { send_probe(); });
  }
  void send_probe() {
    multicast(records.probe());
    after_probe();
  }
  void after_probe() {
    if (++sent < kProbes) schedule(kProbeInterval, [this] { send_probe(); });
    else schedule(kProbeInterval, [this] { begin_announcing(); });
  }
  void begin_announcing() {
    phase = Phase::announced;
    sent = 0;
    announce();
  }
  void announce() {
    owes_goodbye = true;
    multicast(records.announcement(false, Clock::now()));
    if (++sent < kAnnouncements) schedule(kAnnounceInterval, [this] { announce(); });
  }

  void on_message(const Message& m, const udp::endpoint& from) {
    const auto now = Clock::now();
    if (m.is_response()) {
      if (const auto c = records.conflicts_in(m); c.any()) on_conflict(c, now);
      return;
    }
    if (phase == Phase::probing) {
      // The names are not ours yet: nothing is answered, and a probe that
      // wins the tie-break is given way to.
      if (records.loses_to(m)) begin_probing(kDeferAfterLoss);
      return;
    }
    auto reply = records.answer(m, from.port() != kPort, now);
    if (!reply) return;
    if (!reply->unicast) {
      multicast(reply->message);
      return;
    }
    try {
      endpoint.send_unicast(serialize_message(reply->message), from);
    } catch (const FormatError&) {
      // A query too large to echo back gets no reply.
    }
  }

  void on_conflict(const ResponderRecords::Conflict& c, Clock::time_point now) {
    // One reaction per probe sent: a flood of claims renames no faster.
    if (phase == Phase::probing && sent == 0) return;
    conflicts.push_back(now);
    while (now - conflicts.front() > kConflictWindow) conflicts.pop_front();
    const Clock::duration delay =
        conflicts.size() > kConflictBurst ? Clock::duration(kConflictBackoff) : Clock::duration::zero();
    // The names may be another host's now: no goodbye is said for them.
    owes_goodbye = false;
    if (phase == Phase::probing) {
      try {
        records.rename(c);
      } catch (const FormatError&) {
        // No longer name to be had: probe the same ones again later.
      }
      std::string name = records.service().instance;
      {
        std::lock_guard lock(name_mutex);
        instance = name;
      }
      if (hooks.renamed) {
        try {
          hooks.renamed(name);
        } catch (const std::exception&) {
        }
      }
    }
    // Announced names that another host claims are probed again: the
    // tie-break or the other's answer then settles who renames.
    begin_probing(delay);
  }

  void check_network(bool after_error) {
    const auto now = Clock::now();
    if (after_error && now - last_check < kRecheckAfterError) return;
    last_check = now;
    const bool interfaces_changed = endpoint.refresh_interfaces();
    bool address_changed = false;
    if (hooks.current_address) {
      std::optional<Ipv4> a;
      try {
        a = hooks.current_address();
      } catch (const std::exception&) {
      }
      if (a && *a != records.service().address) {
        records.set_address(*a);
        address_changed = true;
      }
    }
    // Another network may hold the names already: they are probed again
    // there; a new address alone is announced.
    if (interfaces_changed) begin_probing(Clock::duration::zero());
    else if (address_changed && phase == Phase::announced) begin_announcing();
  }

  void watch_network() {
    watch.expires_after(kWatchInterval);
    watch.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      check_network(false);
      watch_network();
    });
  }
};

Responder::Responder() = default;
Responder::~Responder() { stop(); }

void Responder::start(const ServiceAnnouncement& service, ResponderHooks hooks) {
  std::lock_guard lock(mutex_);
  stop_locked();
  auto r = std::make_unique<Running>(service, std::move(hooks));
  Running* rp = r.get();
  rp->endpoint.start_receiving([rp](const Message& m, const udp::endpoint& from) { rp->on_message(m, from); });
  // The first probe must go out; later sends that fail are retried.
  rp->endpoint.send_multicast(serialize_message(rp->records.probe()));
  rp->after_probe();
  rp->watch_network();
  rp->thread = std::thread([rp] {
    // Nothing a handler throws ends the responder: keep serving until closed.
    for (;;) {
      try {
        rp->io.run();
        break;
      } catch (const std::exception&) {
      }
    }
    rp->serving = false;
  });
  running_ = std::move(r);
}

void Responder::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

void Responder::stop_locked() {
  if (!running_) return;
  Running* rp = running_.get();
  asio::post(rp->io, [rp] {
    rp->step.cancel();
    rp->watch.cancel();
    if (rp->owes_goodbye) {
      try {
        rp->endpoint.send_multicast(serialize_message(rp->records.announcement(true, ResponderRecords::Clock::now())));
      } catch (const std::exception&) {
        // Nowhere to say goodbye: the records simply expire.
      }
    }
    rp->endpoint.close();
  });
  rp->thread.join();
  running_.reset();
}

bool Responder::running() const {
  std::lock_guard lock(mutex_);
  return running_ != nullptr && running_->serving;
}

std::string Responder::instance() const {
  std::lock_guard lock(mutex_);
  if (!running_) return {};
  std::lock_guard name_lock(running_->name_mutex);
  return running_->instance;
}

}  // namespace platform::net::mdns
