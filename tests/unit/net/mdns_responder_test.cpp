#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net/mdns_responder.h"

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
