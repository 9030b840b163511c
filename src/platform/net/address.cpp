/*
 * Checks, splits and writes mail addresses as text. The plain address test is the gate:
 * parse_mailbox lets a mailbox through only when the part it takes as the address passes it.
 * format_mailbox does not test again, so it needs an address that has already passed.
 */
#include "platform/net/address.h"

#include "platform/net/mime.h"
#include "platform/util/text.h"

namespace platform::net {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (is_control(c)) return true;
  return false;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// A name that a header parser would read as more than a phrase needs quotes.
bool needs_quotes(std::string_view name) {
  return name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos;
}

// The inside of a quoted string, or nothing when a quote is left unescaped.
std::optional<std::string> unquote(std::string_view q) {
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    // A backslash at the very end has nothing to escape, so it falls to the next branch and the
    // whole name is refused.
    if (q[i] == '\\' && i + 1 < q.size()) {
      out += q[++i];
    } else if (q[i] == '"' || q[i] == '\\') {
      return std::nullopt;
    } else {
      out += q[i];
    }
  }
  return out;
}

}  // namespace

bool is_plain_address(std::string_view s) {
  if (s.size() > 254 || has_control(s)) return false;
  if (s.find_first_of(" <>") != std::string_view::npos) return false;
  std::size_t at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return false;
  // `at` is also the length of the local part. For "a@b" it is 1, and 2 < 3 shows that something
  // follows the '@'.
  return at > 0 && at <= 64 && at + 1 < s.size();
}

std::optional<Mailbox> parse_mailbox(std::string_view text) {
  if (has_control(text)) return std::nullopt;
  std::string_view t = util::trim(text);
  if (t.empty() || t.back() != '>') {
    if (!is_plain_address(t)) return std::nullopt;
    return Mailbox{"", std::string(t)};
  }
  // Searching from the end lets a quoted name hold '<', as in "\"x<y\" <a@b>".
  std::size_t lt = t.rfind('<');
  if (lt == std::string_view::npos) return std::nullopt;
  // The length leaves out both brackets: "<a@b>" has lt 0 and size 5, which gives three bytes from
  // index 1.
  std::string_view address = t.substr(lt + 1, t.size() - lt - 2);
  std::string_view raw_name = util::trim(t.substr(0, lt));
  if (!is_plain_address(address)) return std::nullopt;
  std::string name;
  // Two characters at least, or a lone quote would count as both the opening and the closing one.
  if (raw_name.size() >= 2 && raw_name.front() == '"' && raw_name.back() == '"') {
    auto inner = unquote(raw_name.substr(1, raw_name.size() - 2));
    if (!inner) return std::nullopt;
    name = *inner;
  } else if (raw_name.find_first_of("<>\"") != std::string_view::npos) {
    return std::nullopt;
  } else {
    name = raw_name;
  }
  return Mailbox{name, std::string(address)};
}

std::string format_mailbox(const Mailbox& m) {
  if (m.name.empty()) return m.address;
  std::string name;
  if (!is_ascii(m.name)) {
    name = encode_header_text(m.name);
  } else if (needs_quotes(m.name)) {
    name = "\"";
    for (char c : m.name) {
      // These are the escapes that unquote undoes.
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += '"';
  } else {
    name = m.name;
  }
  return name + " <" + m.address + ">";
}

std::string printable_address(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 80)) out += is_control(c) ? '?' : static_cast<char>(c);
  if (s.size() <= 80) return out;
  // Drop a UTF-8 sequence the cut left incomplete.
  std::size_t lead = out.size(), tail = 0;
  while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead, ++tail;
  if (lead > 0) {
    auto c = static_cast<unsigned char>(out[lead - 1]);
    // Continuation bytes the lead byte calls for. If the cut leaves E2 82, tail is 1 and want is
    // 2, so both bytes go.
    std::size_t want = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (tail < want) out.resize(lead - 1);
  }
  return out + "…";
}

}  // namespace platform::net
