#include "platform/web/session_cookie.h"

#include <charconv>

#include "platform/util/crypto.h"
#include "platform/web/json_reader.h"

namespace platform::web {

namespace util = platform::util;

SessionSigner::SessionSigner(std::string key, std::chrono::seconds max_age)
    : key_(std::move(key)), max_age_(max_age) {}

std::string SessionSigner::sign(std::string_view message) const {
  // The context label keeps these signatures apart from any other use of the key.
  std::string input = "novatrio.session.";
  input.append(message);
  return util::base64url_encode(util::hmac_sha256(key_, input), false);
}

std::string SessionSigner::encode(const Json& data, std::time_t now) const {
  std::string msg = util::base64url_encode(data.dump(-1, ' ', false, Json::error_handler_t::replace), false);
  msg += '.';
  msg += std::to_string(static_cast<long long>(now));
  std::string sig = sign(msg);
  return msg + "." + sig;
}

namespace {
struct Parts {
  std::string_view payload, stamp, signature, signed_part;
};
std::optional<Parts> split(std::string_view cookie) {
  std::size_t a = cookie.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = cookie.find('.', a + 1);
  if (b == std::string_view::npos || cookie.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  return Parts{cookie.substr(0, a), cookie.substr(a + 1, b - a - 1), cookie.substr(b + 1), cookie.substr(0, b)};
}
}  // namespace

std::optional<std::time_t> SessionSigner::issued_at(std::string_view cookie) const {
  auto p = split(cookie);
  if (!p) return std::nullopt;
  if (!util::constant_time_equal(sign(p->signed_part), p->signature)) return std::nullopt;
  long long ts = 0;
  auto [ptr, ec] = std::from_chars(p->stamp.data(), p->stamp.data() + p->stamp.size(), ts);
  if (ec != std::errc() || ptr != p->stamp.data() + p->stamp.size()) return std::nullopt;
  return static_cast<std::time_t>(ts);
}

std::optional<Json> SessionSigner::decode(std::string_view cookie, std::time_t now) const {
  auto ts = issued_at(cookie);
  if (!ts) return std::nullopt;
  if (*ts > now + 60 || now - *ts > max_age_.count()) return std::nullopt;
  auto p = split(cookie);
  auto raw = util::base64url_decode(p->payload);
  if (!raw) return std::nullopt;
  try {
    Json j = read_json(*raw);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace platform::web
