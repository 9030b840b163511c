/*
 * Finds the instances of one mDNS service type and reports each one once. BrowseState holds the
 * protocol logic without touching sockets or timers: it is told the time, hands out the queries
 * that are due and takes in responses. browse drives it with an Endpoint and a timer until the
 * deadline. An instance enters through a PTR record, gathers host, port, text and addresses from
 * later records, and is reported when complete. What is still unreported at the end goes out
 * through finish if its SRV record is known.
 */
#include "platform/net/mdns_browser.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "platform/net/mdns_socket.h"

namespace platform::net::mdns {

namespace {

using namespace std::chrono_literals;

// Details usually come with the answer itself, as additional records: ask
// for them only when they have not arrived shortly after.
constexpr auto kDetailDelay = 100ms;
constexpr auto kDetailInterval = 1s;
// The interval doubles up to this cap: after 40 s comes 60 s, not 80 s.
constexpr auto kMaxTypeInterval = 60s;
// Known answers are kept within one ordinary Ethernet frame.
constexpr std::size_t kKnownAnswerBudget = 1300;
constexpr std::size_t kQuestionsPerMessage = 24;

template <class T>
void push_unique(std::vector<T>& list, const T& value, std::size_t max) {
  // A duplicate, or a value beyond max, is dropped silently.
  if (list.size() < max && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// The first type query is due at `start` itself, so the first call to queries_due from then on
// returns it.
BrowseState::BrowseState(Name service_type, Clock::time_point start, BrowseLimits limits)
    : type_(std::move(service_type)), limits_(limits), next_type_query_(start) {}

BrowseState::Entry* BrowseState::find(const Name& instance) {
  for (auto& e : entries_) {
    if (e.info.name == instance) return &e;
  }
  return nullptr;
}

// Handing out a query also moves its schedule forward. Messages returned here count as sent, and
// one the caller loses is not offered again before its next turn.
std::vector<Message> BrowseState::queries_due(Clock::time_point now) {
  std::vector<Message> out;
  if (now >= next_type_query_) {
    Message m;
    m.questions.push_back(Question{type_, kTypePtr, kClassIn, false});
    std::size_t budget = kKnownAnswerBudget;
    for (const auto& e : entries_) {
      // Owner and target share the type's labels: only the instance label costs.
      const std::size_t cost = e.info.name.labels().front().size() + 17;
      // Instances that do not fit are left out, which costs only a repeated answer from their
      // responders. A 7-byte label costs 24, so 54 of them use 1296 of the 1300 bytes.
      if (cost > budget) break;
      budget -= cost;
      m.answers.push_back(make_ptr(type_, e.info.name, e.ptr_ttl));
    }
    out.push_back(std::move(m));
    // Counted from now and not from the missed due time, so a late call does not cause a burst of
    // queries.
    next_type_query_ = now + type_interval_;
    type_interval_ = std::min<Clock::duration>(type_interval_ * 2, kMaxTypeInterval);
  }
  const std::vector<Question> questions = detail_questions(now);
  for (std::size_t i = 0; i < questions.size(); i += kQuestionsPerMessage) {
    Message m;
    // The end is capped at the size of the list: 50 questions go out as messages of 24, 24 and 2.
    const auto end = questions.begin() + static_cast<std::ptrdiff_t>(std::min(questions.size(), i + kQuestionsPerMessage));
    m.questions.assign(questions.begin() + static_cast<std::ptrdiff_t>(i), end);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Question> BrowseState::detail_questions(Clock::time_point now) {
  std::vector<Question> qs;
  for (auto& e : entries_) {
    if (e.reported || e.complete() || now < e.next_detail || e.detail_queries >= limits_.max_detail_queries) continue;
    if (!e.have_srv) qs.push_back(Question{e.info.name, kTypeSrv, kClassIn, false});
    if (!e.have_txt) qs.push_back(Question{e.info.name, kTypeTxt, kClassIn, false});
    // The host name is known only from the SRV record, so the address question has to wait for it.
    if (e.have_srv && e.info.ipv4.empty() && e.info.ipv6.empty()) qs.push_back(Question{e.info.host, kTypeA, kClassIn, false});
    // Counts rounds, not questions: asking for SRV and TXT together uses up one.
    ++e.detail_queries;
    e.next_detail = now + kDetailInterval;
  }
  return qs;
}

BrowseState::Clock::time_point BrowseState::next_due() const {
  Clock::time_point next = next_type_query_;
  for (const auto& e : entries_) {
    // The same tests as in detail_questions, apart from the time. An entry that has used up its
    // queries must not count here, or its past due time would wake the caller again and again for
    // nothing.
    if (!e.reported && !e.complete() && e.detail_queries < limits_.max_detail_queries) next = std::min(next, e.next_detail);
  }
  return next;
}

void BrowseState::take_ptr(const Record& r, Clock::time_point now) {
  const Name* target = std::get_if<Name>(&r.data);
  // A TTL of 0 is a responder's goodbye. It adds nothing, and an instance already listed stays.
  if (r.type != kTypePtr || r.ttl == 0 || r.rclass != kClassIn || target == nullptr || !(r.name == type_)) return;
  // An instance is exactly one label in front of the service type.
  if (target->labels().size() != type_.labels().size() + 1 || !target->ends_with(type_)) return;
  if (Entry* e = find(*target)) {
    // A repeated answer only refreshes the TTL, which goes out again in the known answers.
    e->ptr_ttl = r.ttl;
    return;
  }
  if (entries_.size() >= limits_.max_services) return;
  Entry e;
  e.info.name = *target;
  e.ptr_ttl = r.ttl;
  e.next_detail = now + kDetailDelay;
  entries_.push_back(std::move(e));
}

// The owner name must be an instance that take_ptr has already listed; other records are dropped.
// The first SRV and the first TXT win, and a reported entry no longer changes.
void BrowseState::take_details(const Record& r) {
  if (r.ttl == 0 || r.rclass != kClassIn) return;
  Entry* e = find(r.name);
  if (e == nullptr || e->reported) return;
  if (const auto* srv = std::get_if<SrvData>(&r.data); srv && r.type == kTypeSrv && !e->have_srv) {
    e->info.host = srv->target;
    e->info.port = srv->port;
    e->have_srv = true;
  } else if (const auto* txt = std::get_if<TxtData>(&r.data); txt && r.type == kTypeTxt && !e->have_txt) {
    e->info.txt = *txt;
    e->have_txt = true;
  }
}

void BrowseState::take_address(const Record& r) {
  if (r.ttl == 0 || r.rclass != kClassIn) return;
  const auto* v4 = std::get_if<Ipv4>(&r.data);
  const auto* v6 = std::get_if<Ipv6>(&r.data);
  if (!v4 && !v6) return;
  // No early exit, because several instances can live on one host and each needs the address. An
  // address that comes before the SRV record naming its host is not kept.
  for (auto& e : entries_) {
    if (e.reported || !e.have_srv || !(e.info.host == r.name)) continue;
    if (v4 && r.type == kTypeA) push_unique(e.info.ipv4, *v4, limits_.max_addresses);
    if (v6 && r.type == kTypeAaaa) push_unique(e.info.ipv6, *v6, limits_.max_addresses);
  }
}

std::vector<ServiceInstance> BrowseState::receive(const Message& m, Clock::time_point now) {
  if (!m.is_response() || !m.is_standard()) return {};
  const std::vector<Record>* sections[] = {&m.answers, &m.additionals};
  // Instances first, then their SRV and TXT, then the addresses of their
  // hosts, so that one message can carry a whole service in any order.
  for (const auto* s : sections)
    for (const auto& r : *s) take_ptr(r, now);
  for (const auto* s : sections)
    for (const auto& r : *s) take_details(r);
  for (const auto* s : sections)
    for (const auto& r : *s) take_address(r);
  std::vector<ServiceInstance> done;
  for (auto& e : entries_) {
    if (!e.reported && e.complete()) {
      // The entry stays in the list after this, so it still serves as a known answer and is not
      // reported twice.
      e.reported = true;
      done.push_back(e.info);
    }
  }
  return done;
}

std::vector<ServiceInstance> BrowseState::finish() {
  std::vector<ServiceInstance> rest;
  for (auto& e : entries_) {
    // Without an SRV record there is no host or port to offer, so such an instance is left out.
    // Missing text or addresses do not hold it back here.
    if (!e.reported && e.have_srv) {
      e.reported = true;
      rest.push_back(e.info);
    }
  }
  return rest;
}

// Blocks for the whole timeout, even when services turn up early. on_service is called as each
// becomes complete, then for the remainder at the end.
void browse(const Name& service_type, std::chrono::milliseconds timeout,
            const std::function<void(const ServiceInstance&)>& on_service, BrowseLimits limits) {
  using Clock = BrowseState::Clock;
  asio::io_context io;
  Endpoint endpoint(io, true);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  BrowseState state(service_type, start, limits);
  asio::steady_timer timer(io);

  // The first query must go out; a later one that fails is simply missed.
  bool first = true;
  // A named std::function, so that the timer's handler can call it again. It is captured by
  // reference and must outlive the run below.
  std::function<void()> send_due = [&] {
    for (const auto& q : state.queries_due(Clock::now())) {
      const auto bytes = serialize_message(q);
      try {
        endpoint.send_multicast(bytes);
      } catch (const std::exception&) {
        if (first) throw;
      }
    }
    first = false;
    // Capped at the deadline, as the next query may be due long after it.
    timer.expires_at(std::min(state.next_due(), deadline));
    timer.async_wait([&](boost::system::error_code ec) {
      // A cancelled wait arrives with an error, and one that ends at the deadline sends nothing
      // more; both end the chain.
      if (!ec && Clock::now() < deadline) send_due();
    });
  };

  endpoint.start_receiving([&](const Message& m, const udp::endpoint& sender) {
    // Responses come from the mDNS port; anything else is not a responder.
    if (sender.port() != kPort) return;
    for (const auto& s : state.receive(m, Clock::now())) on_service(s);
  });
  send_due();
  // The timer's handlers run inside this call, on the calling thread.
  io.run_until(deadline);
  endpoint.close();
  for (const auto& s : state.finish()) on_service(s);
}

}  // namespace platform::net::mdns
