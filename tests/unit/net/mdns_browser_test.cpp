#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/mdns_browser.h"

namespace mdns = platform::net::mdns;
using namespace std::chrono_literals;
using Clock = mdns::BrowseState::Clock;

namespace {

const mdns::Name kType = mdns::Name::from_dotted("_novatrio._tcp.local.");

mdns::Name instance(const std::string& label) { return kType.prefixed(label); }
mdns::Name host(const std::string& label) { return mdns::Name::from_dotted(label + ".local."); }

mdns::Message response(std::vector<mdns::Record> answers, std::vector<mdns::Record> additionals = {}) {
  mdns::Message m;
  m.flags = mdns::kFlagResponse | mdns::kFlagAuthoritative;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

mdns::Record ptr(const std::string& label, std::uint32_t ttl = 4500) { return mdns::make_ptr(kType, instance(label), ttl); }
mdns::Record srv(const std::string& label, std::uint16_t port) {
  return mdns::make_srv(instance(label), {0, 0, port, host(label)}, 120);
}
mdns::Record txt(const std::string& label, mdns::TxtData t) { return mdns::make_txt(instance(label), std::move(t), 4500); }
mdns::Record a(const std::string& label, mdns::Ipv4 ip) { return mdns::make_a(host(label), ip, 120); }

// The questions of every query due at `now`, as "name type".
std::vector<std::string> asked(mdns::BrowseState& s, Clock::time_point now) {
  std::vector<std::string> out;
  for (const auto& m : s.queries_due(now)) {
    EXPECT_FALSE(m.is_response());
    for (const auto& q : m.questions) out.push_back(q.name.text() + " " + std::to_string(q.type));
  }
  return out;
}

const std::string kPtrQuestion = "_novatrio._tcp.local. 12";

}  // namespace

TEST(MdnsBrowse, AsksForTheServiceTypeOnADoublingSchedule) {
  const auto t0 = Clock::now();
  mdns::BrowseState s(kType, t0);
  struct Step {
    Clock::duration at;
    bool asks;
  };
  const std::vector<Step> steps = {{0ms, true},    {10ms, false},  {999ms, false}, {1s, true},
                                   {2900ms, false}, {3s, true},     {6900ms, false}, {7s, true}};
  for (const auto& step : steps) {
    const auto q = asked(s, t0 + step.at);
    EXPECT_EQ(!q.empty() && q[0] == kPtrQuestion, step.asks) << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count();
  }
  EXPECT_EQ(s.next_due(), t0 + 15s);
}

TEST(MdnsBrowse, OneMessageCarriesAWholeServiceInAnyOrder) {
  const auto t0 = Clock::now();
  mdns::BrowseState s(kType, t0);
  // Addresses and details before the pointer that names the instance.
  const auto done = s.receive(response({a("alfa", {10, 0, 0, 7}), txt("alfa", {"version=1"})},
                                       {srv("alfa", 8000), a("alfa", {10, 0, 0, 8}), a("alfa", {10, 0, 0, 7}), ptr("alfa")}),
                              t0);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].name, instance("alfa"));
  EXPECT_EQ(done[0].host, host("alfa"));
  EXPECT_EQ(done[0].port, 8000);
  EXPECT_EQ(done[0].ipv4, (std::vector<mdns::Ipv4>{{10, 0, 0, 7}, {10, 0, 0, 8}}));  // arrival order, once each
  EXPECT_EQ(done[0].txt, mdns::TxtData{"version=1"});
  // Reported once: the same answer again, or a changed one, adds nothing.
  EXPECT_TRUE(s.receive(response({ptr("alfa"), srv("alfa", 9000), txt("alfa", {}), a("alfa", {10, 0, 0, 9})}), t0).empty());
  EXPECT_TRUE(s.finish().empty());
}

TEST(MdnsBrowse, AsksForMissingDetailsUntilTheyArrive) {
  const auto t0 = Clock::now();
  mdns::BrowseState s(kType, t0);
  asked(s, t0);
  EXPECT_TRUE(s.receive(response({ptr("beta")}), t0).empty());
  EXPECT_EQ(s.next_due(), t0 + 100ms);
  EXPECT_EQ(asked(s, t0 + 100ms),
            (std::vector<std::string>{"beta._novatrio._tcp.local. 33", "beta._novatrio._tcp.local. 16"}));
  EXPECT_TRUE(s.receive(response({srv("beta", 8001), txt("beta", {})}), t0 + 200ms).empty());
  // The host's address is still missing.
  EXPECT_EQ(asked(s, t0 + 1100ms), (std::vector<std::string>{kPtrQuestion, "beta.local. 1"}));
  const auto done = s.receive(response({a("beta", {192, 168, 0, 2})}), t0 + 1200ms);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].port, 8001);
  // The next service query lists it as a known answer.
  const auto next = s.queries_due(t0 + 4s);
  ASSERT_EQ(next.size(), 1u);
  ASSERT_EQ(next[0].answers.size(), 1u);
  EXPECT_EQ(std::get<mdns::Name>(next[0].answers[0].data), instance("beta"));
}

TEST(MdnsBrowse, GivesUpOnDetailsAfterAFewQueries) {
  const auto t0 = Clock::now();
  mdns::BrowseState s(kType, t0);
  s.receive(response({ptr("muto")}), t0);
  int detail_queries = 0;
  for (auto t = t0 + 100ms; t < t0 + 20s; t += 100ms) {
    for (const auto& q : asked(s, t))
      if (q != kPtrQuestion) ++detail_queries;
  }
  EXPECT_EQ(detail_queries, 6);  // SRV and TXT, three times
}

TEST(MdnsBrowse, IgnoresWhatIsNotAboutTheService) {
  struct Case {
    const char* what;
    mdns::Message message;
  };
  auto query = response({ptr("x"), srv("x", 1), txt("x", {}), a("x", {1, 1, 1, 1})});
  query.flags = 0;
  auto refused = response({ptr("x"), srv("x", 1), txt("x", {}), a("x", {1, 1, 1, 1})});
  refused.flags |= 0x0005;
  const auto other_type = mdns::Name::from_dotted("_http._tcp.local.");
  const std::vector<Case> cases = {
      {"a query, not a response", query},
      {"an error response", refused},
      {"a goodbye", response({ptr("x", 0), srv("x", 1), txt("x", {}), a("x", {1, 1, 1, 1})})},
      {"another service type", response({mdns::make_ptr(other_type, other_type.prefixed("x"), 120),
                                         mdns::make_srv(other_type.prefixed("x"), {0, 0, 1, host("x")}, 120),
                                         mdns::make_txt(other_type.prefixed("x"), {}, 120), a("x", {1, 1, 1, 1})})},
      {"an instance of two labels", response({mdns::make_ptr(kType, instance("x").prefixed("y"), 120)})},
      {"a pointer target outside the type", response({mdns::make_ptr(kType, host("x"), 120)})},
      {"details without the pointer", response({srv("x", 1), txt("x", {}), a("x", {1, 1, 1, 1})})},
  };
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    mdns::BrowseState s(kType, t0);
    EXPECT_TRUE(s.receive(c.message, t0).empty()) << c.what;
    EXPECT_TRUE(s.finish().empty()) << c.what;
  }
}

TEST(MdnsBrowse, AddressesOfOtherHostsAndOtherClassesAreNotTaken) {
  const auto t0 = Clock::now();
  mdns::BrowseState s(kType, t0);
  auto chaos = a("gamma", {9, 9, 9, 9});
  chaos.rclass = 3;
  s.receive(response({ptr("gamma"), srv("gamma", 8000), txt("gamma", {})}, {a("delta", {8, 8, 8, 8}), chaos}), t0);
  const auto rest = s.finish();
  ASSERT_EQ(rest.size(), 1u);  // SRV known, no address: reported at the end
  EXPECT_TRUE(rest[0].ipv4.empty());
}

TEST(MdnsBrowse, AnIPv6OnlyServiceIsCompleteWithoutIPv4) {
  const auto t0 = Clock::now();
  mdns::BrowseState s(kType, t0);
  const mdns::Record aaaa{host("sei"), mdns::kTypeAaaa, mdns::kClassIn, true, 120, mdns::Ipv6{0xfe, 0x80}};
  const auto done = s.receive(response({ptr("sei"), srv("sei", 1), txt("sei", {}), aaaa}), t0);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].ipv4.empty());
  EXPECT_EQ(done[0].ipv6.size(), 1u);
}

TEST(MdnsBrowse, StateStaysBoundedUnderAFlood) {
  const auto t0 = Clock::now();
  mdns::BrowseLimits limits;
  mdns::BrowseState s(kType, t0, limits);
  std::size_t reported = 0;
  for (int batch = 0; batch < 50; ++batch) {
    std::vector<mdns::Record> records;
    for (int i = 0; i < 40; ++i) {
      const std::string label = "s" + std::to_string(batch * 40 + i);
      records.push_back(ptr(label));
      records.push_back(srv(label, 1));
      records.push_back(txt(label, {}));
      records.push_back(a(label, {10, 1, 1, 1}));
    }
    reported += s.receive(response(records), t0).size();
  }
  std::vector<mdns::Record> many_addresses = {ptr("same"), srv("same", 1), txt("same", {})};
  for (int i = 0; i < 200; ++i) many_addresses.push_back(a("same", {10, 0, static_cast<std::uint8_t>(i), 1}));
  const auto done = s.receive(response(many_addresses), t0);
  reported += done.size() + s.finish().size();
  EXPECT_EQ(reported, limits.max_services);
  // The flood filled the list before "same" came: it is not there.
  EXPECT_TRUE(done.empty());

  mdns::BrowseState one(kType, t0, limits);
  const auto d = one.receive(response(many_addresses), t0);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].ipv4.size(), limits.max_addresses);
  // Known answers fit one frame however many instances are known.
  for (const auto& m : s.queries_due(t0)) EXPECT_LE(mdns::serialize_message(m).size(), 1500u);
}
