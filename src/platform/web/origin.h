#pragma once
// Whether a request comes from this server's own pages: the check that
// refuses cross-site form posts and WebSocket handshakes.
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/request.h"

namespace platform::web {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  unsigned port = 0;   // the scheme's default when not written

  bool operator==(const Origin&) const = default;
};

// "http://Studio.local:8000" -> {http, studio.local, 8000}. With
// `path_allowed` (a Referer) anything from the first '/', '?' or '#' after
// the host is ignored; without it (an Origin) nothing may follow. nullopt
// for "null", user information, an empty host or a bad port.
std::optional<Origin> parse_origin(std::string_view url, bool path_allowed = false);

// True when the request carries neither Origin nor Referer; otherwise the
// Origin (or, without it, the Referer's scheme://host[:port]) must be this
// server's own: http, with host and port of the request's Host header (the
// default port 80 written or not). "Origin: null" is foreign.
bool same_origin(const Request& req);

}  // namespace platform::web
