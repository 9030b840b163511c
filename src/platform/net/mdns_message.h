#pragma once
// DNS messages as multicast DNS uses them: reading (with name compression,
// checked against loops and bounds) and writing (with compression).
// Everything read comes from the network, so the reader trusts nothing.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::net::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeNsec = 47;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

// The largest message multicast DNS sends or reads.
inline constexpr std::size_t kMaxMessageSize = 9000;
inline constexpr std::size_t kMaxLabelSize = 63;
inline constexpr std::size_t kMaxNameWireSize = 255;

// A message that breaks the wire format, or a name or record that cannot
// be written.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A domain name as its labels, without the root. Labels are raw bytes and
// may hold dots (a service instance's label often does); they compare
// without regard to ASCII case.
class Name {
 public:
  Name() = default;
  // Throws FormatError for an empty or over-long label or name.
  explicit Name(std::vector<std::string> labels);
  // "a.b.local." or "a.b.local": labels split at dots, no escapes.
  static Name from_dotted(std::string_view dotted);

  const std::vector<std::string>& labels() const { return labels_; }
  bool empty() const { return labels_.empty(); }
  // The labels joined with dots, with the final dot: "a.b.local.".
  std::string text() const;
  // This name with one more label in front.
  Name prefixed(std::string label) const;
  bool ends_with(const Name& suffix) const;
  std::size_t wire_size() const;

  friend bool operator==(const Name& a, const Name& b);

 private:
  std::vector<std::string> labels_;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const SrvData&) const = default;
};

// NSEC as multicast DNS uses it: the types that exist for a name (types
// below 256 only).
struct NsecData {
  Name next;
  std::vector<std::uint16_t> types;
  bool operator==(const NsecData&) const = default;
};

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
// Character strings of a TXT record, as sent.
using TxtData = std::vector<std::string>;
// The bytes of a record of any other type.
struct RawData {
  std::string bytes;
  bool operator==(const RawData&) const = default;
};

using RecordData = std::variant<RawData, Ipv4, Ipv6, Name, SrvData, TxtData, NsecData>;

struct Question {
  Name name;
  std::uint16_t type = kTypeAny;
  std::uint16_t qclass = kClassIn;
  bool unicast_response = false;  // the top bit of the class
  bool operator==(const Question&) const = default;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rclass = kClassIn;
  bool cache_flush = false;  // the top bit of the class
  std::uint32_t ttl = 0;
  // PTR: Name; A: Ipv4; AAAA: Ipv6; SRV, TXT, NSEC: theirs; others RawData.
  RecordData data;

  // Same owner, type, class and data (TTL and cache-flush aside).
  bool same_data(const Record& other) const;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  // Opcode 0 (standard query) and response code 0.
  bool is_standard() const { return (flags & 0x780F) == 0; }
};

// Reads one whole message; throws FormatError for anything malformed
// (truncation, bad labels, compression pointers that do not point strictly
// backwards, record data that does not fill its length, trailing bytes).
// Work and memory are bounded by the input's size.
Message parse_message(std::span<const std::uint8_t> bytes);

// Writes a message with name compression. Throws FormatError when it would
// pass kMaxMessageSize.
std::vector<std::uint8_t> serialize_message(const Message& message);

// A record's data as written on the wire, without name compression: what
// the tie-break of simultaneous probes compares.
std::vector<std::uint8_t> record_data_bytes(const Record& record);

// Records of the usual types, built in one line.
Record make_ptr(const Name& owner, const Name& target, std::uint32_t ttl);
Record make_srv(const Name& owner, const SrvData& srv, std::uint32_t ttl);
Record make_txt(const Name& owner, TxtData strings, std::uint32_t ttl);
Record make_a(const Name& owner, const Ipv4& address, std::uint32_t ttl);

// "192.168.1.10".
std::string ipv4_text(const Ipv4& address);

}  // namespace platform::net::mdns
