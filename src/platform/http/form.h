#pragma once
// Query strings and application/x-www-form-urlencoded bodies.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Name/value pairs in the order received; repeated names are kept.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and '+' as a space when asked). An invalid escape
// such as "%zz" or a trailing "%" is kept literally; invalid UTF-8 in the
// result is replaced by U+FFFD.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// The decoded bytes as they are, without the UTF-8 repair.
std::string percent_decode_bytes(std::string_view s, bool plus_as_space = false);

// Splits on '&' only; "a" gives {"a", ""}; empty pairs are skipped.
Fields parse_urlencoded(std::string_view s);

// Escapes everything except the RFC 3986 unreserved characters
// (A-Z a-z 0-9 - . _ ~), using upper-case hex.
std::string percent_encode(std::string_view s);

// "k=v&k2=v2" with both sides percent-encoded (a space becomes %20).
std::string urlencode(const Fields& fields);

// First value for `name`, if any.
std::optional<std::string_view> field_value(const Fields& fields, std::string_view name);

// All values for `name`, in order (checkbox groups, multi-selects).
std::vector<std::string_view> field_values(const Fields& fields, std::string_view name);

}  // namespace platform::http
