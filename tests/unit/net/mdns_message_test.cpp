#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "platform/net/mdns_message.h"

namespace mdns = platform::net::mdns;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A 12-byte header with the given counts.
Bytes header(int qd, int an, int ns = 0, int ar = 0, int flags = 0x8400) {
  return bytes_of({0, 0, flags >> 8, flags & 0xFF, qd >> 8, qd & 0xFF, an >> 8, an & 0xFF, ns >> 8, ns & 0xFF,
                   ar >> 8, ar & 0xFF});
}

// "\x05local\0"-style wire name from dotted text.
Bytes wire_name(std::string_view dotted) {
  Bytes b;
  const auto name = mdns::Name::from_dotted(dotted);
  for (const auto& l : name.labels()) b = b + bytes_of({static_cast<int>(l.size())}) + text(l);
  return b + bytes_of({0});
}

// Record header after the owner name: type, class IN, TTL 120, length.
Bytes rr(int type, int length) { return bytes_of({type >> 8, type & 0xFF, 0, 1, 0, 0, 0, 120, length >> 8, length & 0xFF}); }

mdns::Message sample_response() {
  const auto type = mdns::Name::from_dotted("_novatrio._tcp.local.");
  const auto inst = type.prefixed("Studio Rossi.sede");  // a dot inside the label
  const auto host = mdns::Name::from_dotted("studio-rossi.local.");
  mdns::Message m;
  m.flags = mdns::kFlagResponse | mdns::kFlagAuthoritative;
  m.answers.push_back(mdns::make_ptr(type, inst, 4500));
  m.additionals.push_back(mdns::make_srv(inst, {0, 5, 8000, host}, 120));
  m.additionals.push_back(mdns::make_txt(inst, {"version=1.0", "hostname=rossi", "flag"}, 4500));
  m.additionals.push_back(mdns::make_a(host, {192, 168, 1, 10}, 120));
  mdns::Record aaaa{host, mdns::kTypeAaaa, mdns::kClassIn, true, 120, mdns::Ipv6{0xfe, 0x80, 15, 1}};
  m.additionals.push_back(aaaa);
  m.additionals.push_back(mdns::Record{host, mdns::kTypeNsec, mdns::kClassIn, true, 120,
                                       mdns::NsecData{host, {mdns::kTypeA, mdns::kTypeAaaa}}});
  m.additionals.push_back(mdns::Record{host, 99, mdns::kClassIn, false, 7, mdns::RawData{"\x01\x02"}});
  m.questions.push_back(mdns::Question{type, mdns::kTypePtr, mdns::kClassIn, true});
  return m;
}

}  // namespace

TEST(MdnsName, LabelsTextAndCaseInsensitiveComparison) {
  const auto n = mdns::Name::from_dotted("Alfa._Novatrio._tcp.local.");
  EXPECT_EQ(n.labels(), (std::vector<std::string>{"Alfa", "_Novatrio", "_tcp", "local"}));
  EXPECT_EQ(n.text(), "Alfa._Novatrio._tcp.local.");
  EXPECT_EQ(n, mdns::Name::from_dotted("alfa._novatrio._TCP.LOCAL"));
  EXPECT_TRUE(n.ends_with(mdns::Name::from_dotted("_novatrio._tcp.local.")));
  EXPECT_FALSE(n.ends_with(mdns::Name::from_dotted("_other._tcp.local.")));
  EXPECT_EQ(mdns::Name::from_dotted("_tcp.local").prefixed("a.b").text(), "a.b._tcp.local.");
  EXPECT_EQ(mdns::Name().text(), ".");
}

TEST(MdnsName, RefusesLabelsAndNamesOutOfBounds) {
  EXPECT_THROW(mdns::Name::from_dotted("a..local"), mdns::FormatError);
  EXPECT_THROW(mdns::Name::from_dotted(std::string(64, 'x') + ".local"), mdns::FormatError);
  EXPECT_NO_THROW(mdns::Name::from_dotted(std::string(63, 'x') + ".local"));
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(50, 'a' + i) + ".";  // 5 * 51 + 1 = 256 bytes on the wire
  EXPECT_THROW(mdns::Name::from_dotted(long_name), mdns::FormatError);
  EXPECT_THROW(mdns::Name().prefixed(""), mdns::FormatError);
}

TEST(MdnsMessage, RoundTripsEveryRecordKind) {
  const auto m = sample_response();
  const auto wire = mdns::serialize_message(m);
  const auto back = mdns::parse_message(wire);
  EXPECT_EQ(back.flags, m.flags);
  EXPECT_EQ(back.questions, m.questions);
  EXPECT_EQ(back.answers, m.answers);
  EXPECT_EQ(back.additionals, m.additionals);
  EXPECT_TRUE(back.is_response());
  EXPECT_TRUE(back.is_standard());
  // The labels come back as sent, dot and case included.
  EXPECT_EQ(std::get<mdns::Name>(back.answers[0].data).labels()[0], "Studio Rossi.sede");
}

TEST(MdnsMessage, WritesRepeatedSuffixesAsPointers) {
  const auto m = sample_response();
  const auto wire = mdns::serialize_message(m);
  // "_novatrio._tcp.local" and "studio-rossi" appear once each; every other
  // use is a two-byte pointer.
  const std::string s(wire.begin(), wire.end());
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("_novatrio"), 1u);
  EXPECT_EQ(count("studio-rossi"), 1u);
  EXPECT_EQ(count("local"), 1u);
  // Case does not defeat compression.
  mdns::Message two;
  two.questions.push_back({mdns::Name::from_dotted("a.LOCAL"), mdns::kTypeA, mdns::kClassIn, false});
  two.questions.push_back({mdns::Name::from_dotted("b.local"), mdns::kTypeA, mdns::kClassIn, false});
  EXPECT_EQ(mdns::serialize_message(two).size(), 12u + (1 + 1 + 6 + 1 + 4) + (1 + 1 + 2 + 4));
}

TEST(MdnsMessage, ReadsPointersIntoEarlierNames) {
  // Question "a.local", answer PTR owner -> pointer to "local", target -> "x" + pointer to the question.
  const Bytes q = wire_name("a.local") + bytes_of({0, 12, 0, 1});
  const Bytes owner = bytes_of({1, 'b', 0xC0, 14});  // "b" + "local" (offset 14)
  const Bytes target = bytes_of({1, 'x', 0xC0, 12});  // "x" + "a.local"
  const Bytes msg = header(1, 1) + q + owner + rr(mdns::kTypePtr, 4) + target;
  const auto m = mdns::parse_message(msg);
  EXPECT_EQ(m.answers.at(0).name.text(), "b.local.");
  EXPECT_EQ(std::get<mdns::Name>(m.answers.at(0).data).text(), "x.a.local.");
  EXPECT_EQ(m.answers.at(0).ttl, 120u);
}

// Hostile and broken messages: each must be refused (or, where only a
// record's data is wrong, that record kept as raw bytes), never crash or hang.
TEST(MdnsMessage, RefusesHostileMessages) {
  const Bytes q_a = wire_name("a.local") + bytes_of({0, 1, 0, 1});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", bytes_of({0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"huge question count", header(0xFFFF, 0)},
      {"huge answer counts", header(0, 0xFFFF, 0xFFFF, 0xFFFF) + Bytes(200, 0)},
      {"more questions than present", header(2, 0) + q_a},
      {"pointer to itself", header(1, 0) + bytes_of({0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", header(1, 0) + bytes_of({0xC0, 18, 0, 1, 0, 1, 1, 'a', 0})},
      {"pointer into its own labels", header(1, 0) + bytes_of({1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"pointer loop between two names",
       header(2, 0) + bytes_of({1, 'a', 0xC0, 18, 0, 1, 0, 1}) + bytes_of({1, 'b', 0xC0, 12, 0, 1, 0, 1})},
      {"pointer cut in half", header(1, 0) + bytes_of({0xC0})},
      {"pointer past the end", header(1, 0) + bytes_of({0xFF, 0xFF, 0, 1, 0, 1})},
      {"extended label type", header(1, 0) + bytes_of({0x41, 'a', 0, 0, 1, 0, 1})},
      {"reserved label type", header(1, 0) + bytes_of({0x81, 'a', 0, 0, 1, 0, 1})},
      {"label past the end", header(1, 0) + bytes_of({10, 'a', 'b'})},
      {"name without its end", header(1, 0) + bytes_of({1, 'a', 1, 'b'})},
      {"question without type", header(1, 0) + wire_name("a.local") + bytes_of({0, 1})},
      {"record data past the end", header(0, 1) + wire_name("a.local") + rr(mdns::kTypeA, 400) + Bytes(4, 1)},
      {"record header cut", header(0, 1) + wire_name("a.local") + bytes_of({0, 1, 0, 1, 0})},
      {"bytes after the last record", header(1, 0) + q_a + bytes_of({0})},
      {"larger than a message may be", header(0, 0) + Bytes(mdns::kMaxMessageSize, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(mdns::parse_message(c.bytes), mdns::FormatError) << c.what;
  }
}

TEST(MdnsMessage, RefusesNamesLongerThan255BytesThroughPointers) {
  // Four 63-byte labels, then a name that adds one more label and points at them.
  Bytes labels;
  for (int i = 0; i < 4; ++i) labels = labels + bytes_of({63}) + Bytes(63, 'a' + i);
  const Bytes first = labels + bytes_of({0, 0, 1, 0, 1});   // 4 * 64 + 1 = 257 bytes: too long by itself
  EXPECT_THROW(mdns::parse_message(header(1, 0) + first), mdns::FormatError);
  Bytes three;
  for (int i = 0; i < 3; ++i) three = three + bytes_of({63}) + Bytes(63, 'a' + i);
  const Bytes ok = three + bytes_of({0, 0, 1, 0, 1});  // 193 bytes
  const Bytes grow = bytes_of({62}) + Bytes(62, 'z') + bytes_of({0xC0, 12, 0, 1, 0, 1});  // 63 + 193 = 256
  EXPECT_NO_THROW(mdns::parse_message(header(1, 0) + ok));
  EXPECT_THROW(mdns::parse_message(header(2, 0) + ok + grow), mdns::FormatError);
}

TEST(MdnsMessage, BadRecordDataSpoilsOnlyThatRecord) {
  struct Case {
    const char* what;
    int type;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"A of three bytes", mdns::kTypeA, bytes_of({1, 2, 3})},
      {"AAAA of four bytes", mdns::kTypeAaaa, bytes_of({1, 2, 3, 4})},
      {"PTR with a forward pointer", mdns::kTypePtr, bytes_of({0xC0, 0x7F})},
      {"PTR name longer than its data", mdns::kTypePtr, bytes_of({5, 'a', 'b'})},
      {"PTR with bytes after the name", mdns::kTypePtr, bytes_of({1, 'a', 0, 9})},
      {"SRV too short", mdns::kTypeSrv, bytes_of({0, 0, 0})},
      {"TXT string overruns", mdns::kTypeTxt, bytes_of({9, 'a'})},
      {"NSEC bitmap too long", mdns::kTypeNsec, bytes_of({0, 0, 40})},
  };
  for (const auto& c : cases) {
    const Bytes good = wire_name("ok.local") + rr(mdns::kTypeA, 4) + bytes_of({10, 0, 0, 1});
    const Bytes bad = wire_name("bad.local") + rr(c.type, static_cast<int>(c.data.size())) + c.data;
    const auto m = mdns::parse_message(header(0, 2) + bad + good);
    ASSERT_EQ(m.answers.size(), 2u) << c.what;
    const auto* raw = std::get_if<mdns::RawData>(&m.answers[0].data);
    ASSERT_NE(raw, nullptr) << c.what;
    EXPECT_EQ(raw->bytes, std::string(c.data.begin(), c.data.end())) << c.what;
    EXPECT_EQ(std::get<mdns::Ipv4>(m.answers[1].data), (mdns::Ipv4{10, 0, 0, 1})) << c.what;
  }
}

TEST(MdnsMessage, ClassBitsAndOddTtls) {
  // Cache-flush and unicast-response bits are split from the class; a TTL
  // with its top bit set counts as zero.
  Bytes msg = header(1, 1) + wire_name("a.local") + bytes_of({0, 1, 0x80, 1}) + wire_name("b.local") +
              bytes_of({0, 1, 0x80, 1, 0x80, 0, 0, 1, 0, 4, 1, 2, 3, 4});
  const auto m = mdns::parse_message(msg);
  EXPECT_TRUE(m.questions[0].unicast_response);
  EXPECT_EQ(m.questions[0].qclass, mdns::kClassIn);
  EXPECT_TRUE(m.answers[0].cache_flush);
  EXPECT_EQ(m.answers[0].rclass, mdns::kClassIn);
  EXPECT_EQ(m.answers[0].ttl, 0u);
}

TEST(MdnsMessage, EveryTruncationIsRefused) {
  const auto wire = mdns::serialize_message(sample_response());
  for (std::size_t n = 0; n < wire.size(); ++n) {
    EXPECT_THROW(mdns::parse_message(std::span<const std::uint8_t>(wire.data(), n)), mdns::FormatError) << n;
  }
}

TEST(MdnsMessage, RandomCorruptionNeverEscapesTheReader) {
  const auto wire = mdns::serialize_message(sample_response());
  std::mt19937 rng(20240611);
  const auto start = std::chrono::steady_clock::now();
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes b = wire;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    try {
      mdns::parse_message(b);
      ++parsed;
    } catch (const mdns::FormatError&) {
    }
  }
  EXPECT_GT(parsed, 0);  // not every change breaks the framing
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MdnsMessage, MaximalPointerChainsStayCheap) {
  // A message filled with questions whose names each point at the one
  // before: every walk is long but bounded.
  Bytes body = wire_name("a") + bytes_of({0, 1, 0, 1});
  int count = 1;
  std::size_t prev = 12;
  while (12 + body.size() + 6 <= mdns::kMaxMessageSize) {
    const std::size_t here = 12 + body.size();
    body = body + bytes_of({0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xFF), 0, 1, 0, 1});
    prev = here;
    ++count;
  }
  const auto start = std::chrono::steady_clock::now();
  // Each name is a pointer to a pointer ...: refused once a walk passes the jump limit.
  EXPECT_THROW(mdns::parse_message(header(count, 0) + body), mdns::FormatError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(MdnsMessage, WriterRefusesWhatCannotBeSent) {
  mdns::Message m;
  m.answers.push_back(mdns::make_txt(mdns::Name::from_dotted("a.local"), {std::string(256, 'x')}, 10));
  EXPECT_THROW(mdns::serialize_message(m), mdns::FormatError);
  mdns::Message big;
  for (int i = 0; i < 40; ++i)
    big.answers.push_back(mdns::make_txt(mdns::Name::from_dotted("a.local"), {std::string(255, 'x')}, 10));
  EXPECT_THROW(mdns::serialize_message(big), mdns::FormatError);
  // An empty TXT record is written as one empty string.
  mdns::Message empty;
  empty.answers.push_back(mdns::make_txt(mdns::Name::from_dotted("a.local"), {}, 10));
  EXPECT_EQ(std::get<mdns::TxtData>(mdns::parse_message(mdns::serialize_message(empty)).answers[0].data),
            mdns::TxtData{""});
}
