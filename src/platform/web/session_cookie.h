#pragma once
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/json.h"

namespace platform::web {

// Signs the session map into a cookie value:
//   base64url(json) "." issued-at (unix seconds) "." base64url(HMAC-SHA256)
// A value whose signature does not verify, or older than max_age, is no session.
class SessionSigner {
 public:
  explicit SessionSigner(std::string key, std::chrono::seconds max_age = std::chrono::hours(24 * 14));
  std::string encode(const Json& data, std::time_t now) const;
  std::optional<Json> decode(std::string_view cookie, std::time_t now) const;
  // Issue time of a value that verifies, to decide when to refresh it.
  std::optional<std::time_t> issued_at(std::string_view cookie) const;
  std::chrono::seconds max_age() const { return max_age_; }

 private:
  std::string sign(std::string_view message) const;
  std::string key_;
  std::chrono::seconds max_age_;
};

}  // namespace platform::web
