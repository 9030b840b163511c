#include "platform/http/form.h"
#include "platform/util/text.h"

#include "platform/http/utf8.h"

namespace platform::http {
namespace {

using util::hex_value;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_decode_bytes(std::string_view s, bool plus_as_space) {
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += (plus_as_space && c == '+') ? ' ' : c;
  }
  return raw;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string raw = percent_decode_bytes(s, plus_as_space);
  return is_valid_utf8(raw) ? raw : to_valid_utf8(raw);
}

Fields parse_urlencoded(std::string_view s) {
  Fields out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) amp = s.size();
    const std::string_view pair = s.substr(start, amp - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(percent_decode(pair, true), std::string());
      } else {
        out.emplace_back(percent_decode(pair.substr(0, eq), true),
                         percent_decode(pair.substr(eq + 1), true));
      }
    }
    start = amp + 1;
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string urlencode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::optional<std::string_view> field_value(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> field_values(const Fields& fields, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields)
    if (n == name) out.emplace_back(v);
  return out;
}

}  // namespace platform::http
