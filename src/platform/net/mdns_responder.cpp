#include "platform/net/mdns_responder.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <thread>

#include "platform/net/mdns_socket.h"

namespace platform::net::mdns {

namespace {

using namespace std::chrono_literals;

// A record is multicast at most once a second.
constexpr auto kMulticastInterval = 1s;
// Replies to one-shot queriers are not cached for long.
constexpr std::uint32_t kLegacyTtl = 10;

const Name& enumeration_name() {
  static const Name n = Name::from_dotted("_services._dns-sd._udp.local.");
  return n;
}

}  // namespace

ResponderRecords::ResponderRecords(ServiceAnnouncement service)
    : s_(std::move(service)), instance_name_(s_.service_type.prefixed(s_.instance)) {
  for (const auto& t : s_.txt) {
    if (t.size() > 255) throw FormatError("TXT string longer than 255 bytes");
  }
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

  std::vector<Kind> answers;
  for (Kind k : kinds) {
    if (std::find(answers.begin(), answers.end(), k) != answers.end()) continue;
    if (known_to_asker(query, record(k))) continue;
    if (!legacy && now - last_multicast_[k] < kMulticastInterval) continue;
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

struct Responder::Running {
  asio::io_context io;
  ResponderRecords records;
  Endpoint endpoint;
  asio::steady_timer timer;
  std::thread thread;

  explicit Running(const ServiceAnnouncement& s) : records(s), endpoint(io, false), timer(io) {}

  void announce(bool goodbye) {
    endpoint.send_multicast(serialize_message(records.announcement(goodbye, ResponderRecords::Clock::now())));
  }

  void on_query(const Message& m, const udp::endpoint& from) {
    auto reply = records.answer(m, from.port() != kPort, ResponderRecords::Clock::now());
    if (!reply) return;
    const auto bytes = serialize_message(reply->message);
    if (reply->unicast) {
      endpoint.send_unicast(bytes, from);
    } else {
      endpoint.send_multicast(bytes);
    }
  }
};

Responder::Responder() = default;
Responder::~Responder() { stop(); }

void Responder::start(const ServiceAnnouncement& service) {
  std::lock_guard lock(mutex_);
  stop_locked();
  auto r = std::make_unique<Running>(service);
  Running* rp = r.get();
  rp->endpoint.start_receiving([rp](const Message& m, const udp::endpoint& from) { rp->on_query(m, from); });
  rp->announce(false);
  // The second announcement, as multicast DNS asks, a second later.
  rp->timer.expires_after(1s);
  rp->timer.async_wait([rp](boost::system::error_code ec) {
    if (!ec) rp->announce(false);
  });
  rp->thread = std::thread([rp] {
    // A failed send must not end the responder: keep serving until closed.
    for (;;) {
      try {
        rp->io.run();
        return;
      } catch (const std::exception&) {
      }
    }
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
    rp->timer.cancel();
    try {
      rp->announce(true);
    } catch (const std::exception&) {
      // Nowhere to say goodbye: the records simply expire.
    }
    rp->endpoint.close();
  });
  rp->thread.join();
  running_.reset();
}

bool Responder::running() const {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

}  // namespace platform::net::mdns
