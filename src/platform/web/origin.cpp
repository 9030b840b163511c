#include "platform/web/origin.h"

#include <charconv>

#include "platform/util/text.h"

namespace platform::web {

namespace {

unsigned default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool valid_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == '%';
}

// "host", "host:port", "[v6]" or "[v6]:port" into host and port.
std::optional<Origin> parse_authority(std::string_view a, std::string scheme) {
  Origin o;
  o.port = default_port(scheme);
  o.scheme = std::move(scheme);
  std::string_view host = a, port;
  if (!a.empty() && a.front() == '[') {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  } else {
    std::size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    for (char c : host)
      if (!valid_host_char(c)) return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) return std::nullopt;
    o.port = v;
  }
  o.host = platform::util::ascii_lower(host);
  return o;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view url, bool path_allowed) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = platform::util::ascii_lower(url.substr(0, sep));
  if (!valid_scheme(scheme)) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) {
    if (!path_allowed) return std::nullopt;
    rest = rest.substr(0, end);
  }
  return parse_authority(rest, std::move(scheme));
}

bool same_origin(const Request& req) {
  auto origin_header = req.header("origin");
  auto referer = req.header("referer");
  if (!origin_header && !referer) return true;
  auto host = req.header("host");
  if (!host) return false;
  auto own = parse_authority(platform::util::trim(*host), "http");
  if (!own) return false;
  auto theirs = origin_header ? parse_origin(platform::util::trim(*origin_header))
                              : parse_origin(platform::util::trim(*referer), true);
  return theirs && *theirs == *own;
}

}  // namespace platform::web
