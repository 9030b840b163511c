#include "platform/net/mdns_message.h"

#include <algorithm>
#include <optional>

#include "platform/util/text.h"

namespace platform::net::mdns {

namespace {

// No real name needs more jumps than it has labels.
constexpr int kMaxJumps = 128;

bool labels_equal(const std::string& a, const std::string& b) { return util::iequals(a, b); }

// --- Reading ----------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return b_.size() - pos_; }

  std::uint8_t u8() {
    need(pos_, 1);
    return b_[pos_++];
  }
  std::uint16_t u16() {
    need(pos_, 2);
    std::uint16_t v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  std::string bytes(std::size_t n) {
    need(pos_, n);
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  void seek(std::size_t p) { pos_ = p; }

  // A name at the current position, following compression pointers. Every
  // pointer must point before the place the previous jump started from,
  // so the walk always ends; the whole name stays within 255 bytes.
  Name name() {
    std::vector<std::string> labels;
    std::size_t wire = 1;
    std::size_t p = pos_;
    std::size_t limit = pos_;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      need(p, 1);
      const std::uint8_t len = b_[p];
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        need(p, 2);
        const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | b_[p + 1];
        if (target >= limit) throw FormatError("compression pointer does not point backwards");
        if (++jumps > kMaxJumps) throw FormatError("too many compression pointers");
        if (!jumped) pos_ = p + 2;
        jumped = true;
        limit = target;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) throw FormatError("unsupported label type");
      need(p, 1 + static_cast<std::size_t>(len));
      wire += 1 + static_cast<std::size_t>(len);
      if (wire > kMaxNameWireSize) throw FormatError("name longer than 255 bytes");
      labels.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      p += 1 + static_cast<std::size_t>(len);
    }
    return Name(std::move(labels));
  }

 private:
  void need(std::size_t at, std::size_t n) const {
    if (at > b_.size() || n > b_.size() - at) throw FormatError("message truncated");
  }

  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

TxtData read_txt(Reader& r, std::size_t end) {
  TxtData strings;
  while (r.pos() < end) {
    const std::size_t len = r.u8();
    if (len > end - r.pos()) throw FormatError("TXT string overruns its record");
    strings.push_back(r.bytes(len));
  }
  return strings;
}

NsecData read_nsec(Reader& r, std::size_t end) {
  NsecData nsec{r.name(), {}};
  while (r.pos() < end) {
    if (end - r.pos() < 2) throw FormatError("NSEC bitmap truncated");
    const std::uint8_t window = r.u8();
    const std::size_t len = r.u8();
    if (len == 0 || len > 32 || len > end - r.pos()) throw FormatError("NSEC bitmap length");
    const std::string bits = r.bytes(len);
    if (window != 0) continue;
    for (std::size_t i = 0; i < len * 8; ++i) {
      if ((static_cast<std::uint8_t>(bits[i / 8]) >> (7 - i % 8)) & 1) nsec.types.push_back(static_cast<std::uint16_t>(i));
    }
  }
  return nsec;
}

// The data of one record, `len` bytes from the reader's position; throws
// when it does not match its type.
RecordData read_typed_data(Reader& r, std::uint16_t type, std::size_t len) {
  const std::size_t end = r.pos() + len;
  RecordData data;
  switch (type) {
    case kTypeA: {
      if (len != 4) throw FormatError("A record length");
      Ipv4 a{};
      for (auto& byte : a) byte = r.u8();
      data = a;
      break;
    }
    case kTypeAaaa: {
      if (len != 16) throw FormatError("AAAA record length");
      Ipv6 a{};
      for (auto& byte : a) byte = r.u8();
      data = a;
      break;
    }
    case kTypePtr:
      data = r.name();
      break;
    case kTypeSrv: {
      SrvData srv;
      srv.priority = r.u16();
      srv.weight = r.u16();
      srv.port = r.u16();
      srv.target = r.name();
      data = std::move(srv);
      break;
    }
    case kTypeTxt:
      data = read_txt(r, end);
      break;
    case kTypeNsec:
      data = read_nsec(r, end);
      break;
    default:
      data = RawData{r.bytes(len)};
  }
  if (r.pos() != end) throw FormatError("record data does not fill its length");
  return data;
}

Record read_record(Reader& r) {
  Record rec;
  rec.name = r.name();
  rec.type = r.u16();
  const std::uint16_t cls = r.u16();
  rec.cache_flush = (cls & 0x8000) != 0;
  rec.rclass = cls & 0x7FFF;
  rec.ttl = r.u32();
  if (rec.ttl > 0x7FFFFFFF) rec.ttl = 0;  // a TTL with the top bit set counts as zero
  const std::size_t len = r.u16();
  if (len > r.left()) throw FormatError("record data truncated");
  const std::size_t start = r.pos();
  // The length frames the record, so data that does not match its type
  // spoils only this record: it is kept as raw bytes.
  try {
    rec.data = read_typed_data(r, rec.type, len);
  } catch (const FormatError&) {
    r.seek(start);
    rec.data = RawData{r.bytes(len)};
  }
  return rec;
}

// --- Writing ----------------------------------------------------------------

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  void name(const Name& n) {
    const auto& labels = n.labels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (auto offset = find_suffix(labels, i)) {
        u16(static_cast<std::uint16_t>(0xC000 | *offset));
        return;
      }
      if (out_.size() < 0x3FFF) suffixes_.push_back({std::vector<std::string>(labels.begin() + i, labels.end()), out_.size()});
      u8(static_cast<std::uint8_t>(labels[i].size()));
      bytes(labels[i]);
    }
    u8(0);
  }

  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::optional<std::size_t> find_suffix(const std::vector<std::string>& labels, std::size_t from) const {
    const std::size_t n = labels.size() - from;
    for (const auto& [suffix, offset] : suffixes_) {
      if (suffix.size() != n) continue;
      if (std::equal(suffix.begin(), suffix.end(), labels.begin() + static_cast<std::ptrdiff_t>(from), labels_equal)) return offset;
    }
    return std::nullopt;
  }

  std::vector<std::uint8_t> out_;
  std::vector<std::pair<std::vector<std::string>, std::size_t>> suffixes_;
};

struct DataWriter {
  Writer& w;
  void operator()(const RawData& d) const { w.bytes(d.bytes); }
  void operator()(const Ipv4& a) const {
    for (auto b : a) w.u8(b);
  }
  void operator()(const Ipv6& a) const {
    for (auto b : a) w.u8(b);
  }
  void operator()(const Name& n) const { w.name(n); }
  void operator()(const SrvData& s) const {
    w.u16(s.priority);
    w.u16(s.weight);
    w.u16(s.port);
    w.name(s.target);
  }
  void operator()(const TxtData& t) const {
    // An empty TXT record still holds one empty string.
    if (t.empty()) w.u8(0);
    for (const auto& s : t) {
      if (s.size() > 255) throw FormatError("TXT string longer than 255 bytes");
      w.u8(static_cast<std::uint8_t>(s.size()));
      w.bytes(s);
    }
  }
  void operator()(const NsecData& n) const {
    w.name(n.next);
    std::uint16_t highest = 0;
    bool any = false;
    for (auto t : n.types) {
      if (t > 255) throw FormatError("NSEC type above 255");
      highest = std::max(highest, t);
      any = true;
    }
    if (!any) return;
    std::string bits(static_cast<std::size_t>(highest / 8 + 1), '\0');
    for (auto t : n.types) bits[t / 8] = static_cast<char>(bits[t / 8] | (0x80 >> (t % 8)));
    w.u8(0);
    w.u8(static_cast<std::uint8_t>(bits.size()));
    w.bytes(bits);
  }
};

void write_record(Writer& w, const Record& r) {
  w.name(r.name);
  w.u16(r.type);
  w.u16(static_cast<std::uint16_t>((r.rclass & 0x7FFF) | (r.cache_flush ? 0x8000 : 0)));
  w.u32(r.ttl);
  const std::size_t length_at = w.size();
  w.u16(0);
  std::visit(DataWriter{w}, r.data);
  const std::size_t len = w.size() - length_at - 2;
  if (len > 0xFFFF) throw FormatError("record data too long");
  w.patch_u16(length_at, static_cast<std::uint16_t>(len));
}

}  // namespace

// --- Name -------------------------------------------------------------------

Name::Name(std::vector<std::string> labels) : labels_(std::move(labels)) {
  std::size_t wire = 1;
  for (const auto& l : labels_) {
    if (l.empty() || l.size() > kMaxLabelSize) throw FormatError("label must be 1 to 63 bytes");
    wire += 1 + l.size();
  }
  if (wire > kMaxNameWireSize) throw FormatError("name longer than 255 bytes");
}

Name Name::from_dotted(std::string_view dotted) {
  if (dotted.ends_with('.')) dotted.remove_suffix(1);
  std::vector<std::string> labels;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
    if (dotted.empty()) throw FormatError("empty label");
  }
  return Name(std::move(labels));
}

std::string Name::text() const {
  std::string s;
  for (const auto& l : labels_) {
    s += l;
    s += '.';
  }
  return s.empty() ? "." : s;
}

Name Name::prefixed(std::string label) const {
  std::vector<std::string> labels;
  labels.reserve(labels_.size() + 1);
  labels.push_back(std::move(label));
  labels.insert(labels.end(), labels_.begin(), labels_.end());
  return Name(std::move(labels));
}

bool Name::ends_with(const Name& suffix) const {
  if (suffix.labels_.size() > labels_.size()) return false;
  return std::equal(suffix.labels_.rbegin(), suffix.labels_.rend(), labels_.rbegin(), labels_equal);
}

std::size_t Name::wire_size() const {
  std::size_t n = 1;
  for (const auto& l : labels_) n += 1 + l.size();
  return n;
}

bool operator==(const Name& a, const Name& b) {
  return a.labels_.size() == b.labels_.size() && std::equal(a.labels_.begin(), a.labels_.end(), b.labels_.begin(), labels_equal);
}

bool Record::same_data(const Record& other) const {
  return type == other.type && rclass == other.rclass && name == other.name && data == other.data;
}

// --- Messages ---------------------------------------------------------------

Message parse_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessageSize) throw FormatError("message too large");
  Reader r(bytes);
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  const std::size_t counts[4] = {r.u16(), r.u16(), r.u16(), r.u16()};
  // Each question takes at least 5 bytes and each record 11: counts that
  // cannot fit are refused before anything is read.
  if (counts[0] * 5 + (counts[1] + counts[2] + counts[3]) * 11 > r.left()) throw FormatError("counts exceed the message");
  for (std::size_t i = 0; i < counts[0]; ++i) {
    Question q;
    q.name = r.name();
    q.type = r.u16();
    const std::uint16_t cls = r.u16();
    q.unicast_response = (cls & 0x8000) != 0;
    q.qclass = cls & 0x7FFF;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::size_t i = 0; i < counts[s + 1]; ++i) sections[s]->push_back(read_record(r));
  }
  if (r.left() != 0) throw FormatError("bytes after the last record");
  return m;
}

std::vector<std::uint8_t> serialize_message(const Message& m) {
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) throw FormatError("too many entries");
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) write_record(w, r);
  }
  if (w.size() > kMaxMessageSize) throw FormatError("message too large");
  return w.take();
}

std::vector<std::uint8_t> record_data_bytes(const Record& r) {
  // A writer of its own has no earlier names to point back to.
  Writer w;
  std::visit(DataWriter{w}, r.data);
  return w.take();
}

Record make_ptr(const Name& owner, const Name& target, std::uint32_t ttl) {
  return Record{owner, kTypePtr, kClassIn, false, ttl, target};
}

Record make_srv(const Name& owner, const SrvData& srv, std::uint32_t ttl) {
  return Record{owner, kTypeSrv, kClassIn, true, ttl, srv};
}

Record make_txt(const Name& owner, TxtData strings, std::uint32_t ttl) {
  return Record{owner, kTypeTxt, kClassIn, true, ttl, std::move(strings)};
}

Record make_a(const Name& owner, const Ipv4& address, std::uint32_t ttl) {
  return Record{owner, kTypeA, kClassIn, true, ttl, address};
}

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

}  // namespace platform::net::mdns
