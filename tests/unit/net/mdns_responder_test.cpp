#include "platform/net/mdns_responder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net/mdns_probe.h"

namespace mdns = platform::net::mdns;
using namespace std::chrono_literals;
using Clock = mdns::ResponderRecords::Clock;

namespace {

const mdns::Name kType = mdns::Name::from_dotted("_novatrio._tcp.local.");
const mdns::Name kInstance = kType.prefixed("studio");
const mdns::Name kHost = mdns::Name::from_dotted("studio.local.");

mdns::ServiceAnnouncement service() {
  mdns::ServiceAnnouncement s;
  s.instance = "studio";
  s.service_type = kType;
  s.host = kHost;
  s.port = 8000;
  s.address = {192, 168, 1, 5};
  s.txt = {"version=1.2.3", "hostname=studio"};
  return s;
}

mdns::Message query(std::vector<mdns::Question> questions, std::vector<mdns::Record> known = {}) {
  mdns::Message m;
  m.id = 0x1234;
  m.questions = std::move(questions);
  m.answers = std::move(known);
  return m;
}

mdns::Question q(const mdns::Name& name, std::uint16_t type) { return mdns::Question{name, type, mdns::kClassIn, false}; }

// "type" of each record, in order.
std::vector<int> types(const std::vector<mdns::Record>& rs) {
  std::vector<int> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

}  // namespace

TEST(MdnsResponder, AnswersEachKindOfQuestion) {
  struct Case {
    const char* what;
    mdns::Question question;
    std::vector<int> answers;
    std::vector<int> additionals;
  };
  const auto enumeration = mdns::Name::from_dotted("_services._dns-sd._udp.local.");
  const std::vector<Case> cases = {
      {"service type", q(kType, mdns::kTypePtr), {mdns::kTypePtr}, {mdns::kTypeSrv, mdns::kTypeTxt, mdns::kTypeA, mdns::kTypeNsec}},
      {"service type in other case", q(mdns::Name::from_dotted("_NOVATRIO._TCP.local"), mdns::kTypePtr), {mdns::kTypePtr},
       {mdns::kTypeSrv, mdns::kTypeTxt, mdns::kTypeA, mdns::kTypeNsec}},
      {"service enumeration", q(enumeration, mdns::kTypePtr), {mdns::kTypePtr}, {}},
      {"SRV", q(kInstance, mdns::kTypeSrv), {mdns::kTypeSrv}, {mdns::kTypeA, mdns::kTypeNsec}},
      {"TXT", q(kInstance, mdns::kTypeTxt), {mdns::kTypeTxt}, {}},
      {"ANY of the instance", q(kInstance, mdns::kTypeAny), {mdns::kTypeSrv, mdns::kTypeTxt}, {mdns::kTypeA, mdns::kTypeNsec}},
      {"A of the host", q(kHost, mdns::kTypeA), {mdns::kTypeA}, {mdns::kTypeNsec}},
      {"AAAA of the host: there is none", q(kHost, mdns::kTypeAaaa), {mdns::kTypeNsec}, {mdns::kTypeA}},
  };
  for (const auto& c : cases) {
    mdns::ResponderRecords r(service());
    const auto reply = r.answer(query({c.question}), false, Clock::now());
    ASSERT_TRUE(reply) << c.what;
    EXPECT_FALSE(reply->unicast) << c.what;
    EXPECT_TRUE(reply->message.is_response()) << c.what;
    EXPECT_EQ(reply->message.id, 0) << c.what;
    EXPECT_TRUE(reply->message.questions.empty()) << c.what;
    EXPECT_EQ(types(reply->message.answers), c.answers) << c.what;
    EXPECT_EQ(types(reply->message.additionals), c.additionals) << c.what;
  }
}

TEST(MdnsResponder, RecordsSayWhatTheServiceIs) {
  mdns::ResponderRecords r(service());
  const auto reply = r.answer(query({q(kType, mdns::kTypePtr)}), false, Clock::now());
  ASSERT_TRUE(reply);
  const auto& m = reply->message;
  EXPECT_EQ(std::get<mdns::Name>(m.answers[0].data), kInstance);
  EXPECT_EQ(m.answers[0].ttl, 4500u);
  EXPECT_FALSE(m.answers[0].cache_flush);  // shared record
  const auto& srv = std::get<mdns::SrvData>(m.additionals[0].data);
  EXPECT_EQ(srv.port, 8000);
  EXPECT_EQ(srv.target, kHost);
  EXPECT_TRUE(m.additionals[0].cache_flush);
  EXPECT_EQ(std::get<mdns::TxtData>(m.additionals[1].data), (mdns::TxtData{"version=1.2.3", "hostname=studio"}));
  EXPECT_EQ(std::get<mdns::Ipv4>(m.additionals[2].data), (mdns::Ipv4{192, 168, 1, 5}));
  EXPECT_EQ(std::get<mdns::NsecData>(m.additionals[3].data).types, std::vector<std::uint16_t>{mdns::kTypeA});
}

TEST(MdnsResponder, StaysQuietWhenNothingIsItsOwn) {
  auto response = query({q(kType, mdns::kTypePtr)});
  response.flags = mdns::kFlagResponse;
  auto other_opcode = query({q(kType, mdns::kTypePtr)});
  other_opcode.flags = 0x2000;
  auto chaos = query({mdns::Question{kType, mdns::kTypePtr, 3, false}});
  const std::vector<std::pair<const char*, mdns::Message>> cases = {
      {"another service", query({q(mdns::Name::from_dotted("_http._tcp.local"), mdns::kTypePtr)})},
      {"another type of the instance", query({q(kInstance, mdns::kTypeA)})},
      {"another host", query({q(mdns::Name::from_dotted("altro.local"), mdns::kTypeA)})},
      {"a response", response},
      {"an update", other_opcode},
      {"another class", chaos},
      {"no questions", query({})},
  };
  for (const auto& [what, m] : cases) {
    mdns::ResponderRecords r(service());
    EXPECT_FALSE(r.answer(m, false, Clock::now())) << what;
  }
}

TEST(MdnsResponder, KnownAnswersAreNotRepeated) {
  mdns::ResponderRecords fresh(service());
  const auto full = fresh.answer(query({q(kType, mdns::kTypePtr)}), false, Clock::now())->message.answers[0];
  struct Case {
    std::uint32_t known_ttl;
    bool answered;
  };
  for (const Case c : {Case{4500, false}, Case{2250, false}, Case{2249, true}}) {
    mdns::ResponderRecords r(service());
    auto known = full;
    known.ttl = c.known_ttl;
    EXPECT_EQ(r.answer(query({q(kType, mdns::kTypePtr)}, {known}), false, Clock::now()).has_value(), c.answered) << c.known_ttl;
  }
}

TEST(MdnsResponder, MulticastsARecordAtMostOnceASecond) {
  mdns::ResponderRecords r(service());
  const auto t0 = Clock::now();
  r.announcement(false, t0);
  EXPECT_FALSE(r.answer(query({q(kType, mdns::kTypePtr)}), false, t0 + 500ms));
  EXPECT_TRUE(r.answer(query({q(kType, mdns::kTypePtr)}), false, t0 + 1s));
  EXPECT_FALSE(r.answer(query({q(kType, mdns::kTypePtr)}), false, t0 + 1500ms));
  // A one-shot querier is answered by unicast, whatever went out by multicast.
  EXPECT_TRUE(r.answer(query({q(kType, mdns::kTypePtr)}), true, t0 + 1500ms));
}

TEST(MdnsResponder, OneShotQueriersGetTheirOwnReply) {
  mdns::ResponderRecords r(service());
  const auto qs = std::vector<mdns::Question>{q(kInstance, mdns::kTypeSrv), q(kHost, mdns::kTypeA)};
  const auto reply = r.answer(query(qs), true, Clock::now());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->unicast);
  EXPECT_EQ(reply->message.id, 0x1234);
  EXPECT_EQ(reply->message.questions, qs);
  for (const auto* section : {&reply->message.answers, &reply->message.additionals}) {
    for (const auto& rec : *section) {
      EXPECT_LE(rec.ttl, 10u);
      EXPECT_FALSE(rec.cache_flush);
    }
  }
  EXPECT_EQ(types(reply->message.answers), (std::vector<int>{mdns::kTypeSrv, mdns::kTypeA}));
}

TEST(MdnsResponder, AnnouncesAndSaysGoodbye) {
  mdns::ResponderRecords r(service());
  const auto hello = r.announcement(false, Clock::now());
  const auto bye = r.announcement(true, Clock::now());
  EXPECT_EQ(types(hello.answers), (std::vector<int>{mdns::kTypePtr, mdns::kTypeSrv, mdns::kTypeTxt, mdns::kTypeA}));
  EXPECT_EQ(types(bye.answers), types(hello.answers));
  for (const auto& rec : hello.answers) EXPECT_GT(rec.ttl, 0u);
  for (const auto& rec : bye.answers) EXPECT_EQ(rec.ttl, 0u);
  EXPECT_TRUE(hello.is_response());
  EXPECT_NO_THROW(mdns::serialize_message(hello));
}

TEST(MdnsResponder, RefusesAServiceItCannotSay) {
  auto long_label = service();
  long_label.instance = std::string(64, 'x');
  EXPECT_THROW(mdns::ResponderRecords{long_label}, mdns::FormatError);
  auto long_txt = service();
  long_txt.txt = {std::string(256, 'x')};
  EXPECT_THROW(mdns::ResponderRecords{long_txt}, mdns::FormatError);
}

// --- Probing -----------------------------------------------------------------

namespace {

mdns::Message response_with(std::vector<mdns::Record> answers) {
  mdns::Message m;
  m.flags = mdns::kFlagResponse | mdns::kFlagAuthoritative;
  m.answers = std::move(answers);
  return m;
}

mdns::Record srv_at(const mdns::Name& owner, std::uint16_t port) {
  return mdns::make_srv(owner, {0, 0, port, kHost}, 120);
}

}  // namespace

TEST(MdnsProbe, NamesTriedAfterAConflict) {
  const std::string accented = std::string(58, 'x') + "ò";  // 60 bytes, the last character two
  struct Case {
    std::string got;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {mdns::numbered_instance("vm", 1), "vm"},
      {mdns::numbered_instance("vm", 2), "vm (2)"},
      {mdns::numbered_instance("Studio Rossi", 12), "Studio Rossi (12)"},
      {mdns::numbered_instance(std::string(63, 'x'), 2), std::string(59, 'x') + " (2)"},
      // No character is cut in half to make room.
      {mdns::numbered_instance(accented, 2), std::string(58, 'x') + " (2)"},
      {mdns::numbered_host_label("vm", 2), "vm-2"},
      {mdns::numbered_host_label(std::string(63, 'x'), 10), std::string(60, 'x') + "-10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected);
    EXPECT_LE(c.got.size(), mdns::kMaxLabelSize);
  }
}

TEST(MdnsProbe, TheTieBreakOrdersRecordSetsAsBothSidesDo) {
  const auto srv = [](std::uint16_t port) { return srv_at(kInstance, port); };
  const auto txt = mdns::make_txt(kInstance, {"version=1"}, 4500);
  auto srv_without_flush = srv(8000);
  srv_without_flush.cache_flush = false;
  struct Case {
    const char* what;
    std::vector<mdns::Record> a, b;
    int order;
  };
  const std::vector<Case> cases = {
      {"the same", {srv(8000), txt}, {txt, srv(8000)}, 0},
      {"cache-flush bit aside", {srv(8000)}, {srv_without_flush}, 0},
      {"a lower port", {srv(8000), txt}, {srv(8001), txt}, -1},
      {"a higher port", {srv(9000), txt}, {srv(8001), txt}, 1},
      {"the type before the data", {mdns::make_a(kInstance, {255, 255, 255, 255}, 120)}, {txt}, -1},
      {"fewer records", {txt}, {txt, srv(1)}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mdns::compare_probe_records(c.a, c.b), c.order) << c.what;
    EXPECT_EQ(mdns::compare_probe_records(c.b, c.a), -c.order) << c.what;
  }
}

TEST(MdnsProbe, TheProbeAsksForBothNamesAndProposesTheirRecords) {
  const auto p = mdns::ResponderRecords(service()).probe();
  EXPECT_FALSE(p.is_response());
  ASSERT_EQ(p.questions.size(), 2u);
  EXPECT_EQ(p.questions[0], (mdns::Question{kInstance, mdns::kTypeAny, mdns::kClassIn, false}));
  EXPECT_EQ(p.questions[1], (mdns::Question{kHost, mdns::kTypeAny, mdns::kClassIn, false}));
  EXPECT_EQ(types(p.authorities), (std::vector<int>{mdns::kTypeSrv, mdns::kTypeTxt, mdns::kTypeA}));
  for (const auto& r : p.authorities) EXPECT_FALSE(r.cache_flush);
  EXPECT_TRUE(p.answers.empty());
  EXPECT_NO_THROW(mdns::serialize_message(p));
}

TEST(MdnsProbe, WhatCountsAsAnotherHostsClaim) {
  using Conflict = mdns::ResponderRecords::Conflict;
  mdns::ResponderRecords own(service());
  const auto own_answer = own.announcement(false, Clock::now());
  auto goodbye = srv_at(kInstance, 9000);
  goodbye.ttl = 0;
  auto as_query = response_with({srv_at(kInstance, 9000)});
  as_query.flags = 0;
  struct Case {
    const char* what;
    mdns::Message message;
    bool instance;
    bool host;
  };
  const std::vector<Case> cases = {
      {"its own announcement", own_answer, false, false},
      {"the same SRV", response_with({srv_at(kInstance, 8000)}), false, false},
      {"an SRV on another port", response_with({srv_at(kInstance, 9000)}), true, false},
      {"the name in other case", response_with({srv_at(mdns::Name::from_dotted("STUDIO._novatrio._tcp.local."), 9000)}),
       true, false},
      {"another TXT", response_with({mdns::make_txt(kInstance, {"version=9"}, 4500)}), true, false},
      {"the host at another address", response_with({mdns::make_a(kHost, {10, 0, 0, 9}, 120)}), false, true},
      {"the host's IPv6 address",
       response_with({mdns::Record{kHost, mdns::kTypeAaaa, mdns::kClassIn, true, 120, mdns::Ipv6{}}}), false, false},
      {"both", response_with({srv_at(kInstance, 9000), mdns::make_a(kHost, {10, 0, 0, 9}, 120)}), true, true},
      {"a goodbye", response_with({goodbye}), false, false},
      {"a query", as_query, false, false},
      {"another instance", response_with({srv_at(kType.prefixed("altro"), 9000)}), false, false},
  };
  for (const auto& c : cases) {
    const Conflict got = own.conflicts_in(c.message);
    EXPECT_EQ(got.instance, c.instance) << c.what;
    EXPECT_EQ(got.host, c.host) << c.what;
  }
}

TEST(MdnsProbe, ASimultaneousProbeIsWonByTheLaterRecords) {
  mdns::ResponderRecords own(service());
  const auto probe_on = [](std::uint16_t port, mdns::Ipv4 address) {
    auto s = service();
    s.port = port;
    s.address = address;
    return mdns::ResponderRecords(s).probe();
  };
  auto answered = probe_on(9000, {192, 168, 1, 5});
  answered.flags = mdns::kFlagResponse;
  auto plain = probe_on(9000, {192, 168, 1, 5});
  plain.authorities.clear();
  auto other = service();
  other.instance = "altro";
  other.host = mdns::Name::from_dotted("altro.local.");
  struct Case {
    const char* what;
    mdns::Message query;
    bool loses;
  };
  const std::vector<Case> cases = {
      {"its own probe, looped back", own.probe(), false},
      {"a higher port", probe_on(9000, {192, 168, 1, 5}), true},
      {"a lower port", probe_on(7000, {192, 168, 1, 5}), false},
      {"the same service at a later address", probe_on(8000, {192, 168, 1, 6}), true},
      {"the same service at an earlier address", probe_on(8000, {192, 168, 1, 4}), false},
      {"a response", answered, false},
      {"an ordinary query", plain, false},
      {"a probe for other names", mdns::ResponderRecords(other).probe(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(own.loses_to(c.query), c.loses) << c.what;
}

TEST(MdnsProbe, RenamingMovesEachConflictingNameOn) {
  mdns::ResponderRecords r(service());
  r.rename({true, false});
  EXPECT_EQ(r.instance_name(), kType.prefixed("studio (2)"));
  EXPECT_EQ(r.service().host, kHost);
  r.rename({true, true});
  EXPECT_EQ(r.instance_name(), kType.prefixed("studio (3)"));
  EXPECT_EQ(r.service().host, mdns::Name::from_dotted("studio-2.local."));
  // The records follow: the SRV points at the new host, the A is owned by it.
  const auto hello = r.announcement(false, Clock::now());
  EXPECT_EQ(std::get<mdns::Name>(hello.answers[0].data), kType.prefixed("studio (3)"));
  EXPECT_EQ(std::get<mdns::SrvData>(hello.answers[1].data).target, mdns::Name::from_dotted("studio-2.local."));
  EXPECT_EQ(hello.answers[3].name, mdns::Name::from_dotted("studio-2.local."));
  r.set_address({10, 0, 0, 2});
  EXPECT_EQ(std::get<mdns::Ipv4>(r.announcement(false, Clock::now()).answers[3].data), (mdns::Ipv4{10, 0, 0, 2}));
}

TEST(MdnsProbe, AProbeForItsNamesIsAnsweredSoonerThanAQuery) {
  mdns::ResponderRecords r(service());
  const auto t0 = Clock::now();
  r.announcement(false, t0);
  auto other = service();
  other.port = 9000;
  const auto probe = mdns::ResponderRecords(other).probe();
  const auto query_of_probe = query(probe.questions);
  EXPECT_FALSE(r.answer(probe, false, t0 + 100ms));
  EXPECT_FALSE(r.answer(query_of_probe, false, t0 + 300ms));
  const auto defence = r.answer(probe, false, t0 + 300ms);
  ASSERT_TRUE(defence);
  EXPECT_EQ(types(defence->message.answers), (std::vector<int>{mdns::kTypeSrv, mdns::kTypeTxt, mdns::kTypeA}));
}
