#pragma once
// Mail addresses on their way into SMTP commands and message headers.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// A bare address fit for MAIL FROM and RCPT TO: one '@' with text on both
// sides, no blanks, no angle brackets, no control characters, at most 254
// bytes with a local part of at most 64.
bool is_plain_address(std::string_view s);

// One mailbox: an address with an optional display name.
struct Mailbox {
  std::string name;     // empty when none was given
  std::string address;  // plain
};

// Reads "a@b", "<a@b>", "Name <a@b>" or "\"Name\" <a@b>" (blanks around are
// ignored). Nothing when the address is not plain, something follows '>',
// an unquoted name holds '<', '>' or '"', or any control character appears.
std::optional<Mailbox> parse_mailbox(std::string_view text);

// The header form: the address alone, or the name (quoted when it holds
// special characters, RFC 2047 encoded when not ASCII) and "<address>".
std::string format_mailbox(const Mailbox& m);

// The value for messages: control characters shown as '?', at most 80 bytes.
std::string printable_address(std::string_view s);

}  // namespace platform::net
