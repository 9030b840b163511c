#include "platform/web/origin.h"

#include "platform/util/text.h"

namespace platform::web {

namespace {

// "scheme://host[:port]" of an absolute URL, lower case, default port dropped.
std::optional<std::string> origin_of(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = platform::util::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string authority = platform::util::ascii_lower(rest.substr(0, end));
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::string default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.size() > default_port.size() &&
      authority.compare(authority.size() - default_port.size(), default_port.size(), default_port) == 0)
    authority.resize(authority.size() - default_port.size());
  return scheme + "://" + authority;
}

}  // namespace

bool same_origin(const Request& req) {
  auto origin = req.header("origin");
  auto referer = req.header("referer");
  std::optional<std::string_view> claimed = origin ? origin : referer;
  if (!claimed) return true;
  auto host = req.header("host");
  if (!host || host->empty()) return false;
  auto theirs = origin_of(*claimed);
  auto ours = origin_of("http://" + std::string(*host));
  return theirs && ours && *theirs == *ours;
}

}  // namespace platform::web
