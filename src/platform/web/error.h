#pragma once
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/json.h"

namespace platform::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The one error kind handlers throw: the server answers {"detail": detail}
// with the status, plus any extra headers (a redirect carries Location).
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail, HeaderList headers = {})
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        detail_(std::move(detail)),
        headers_(std::move(headers)) {}

  static HttpError redirect(const std::string& location, int status = 303) {
    return HttpError(status, nullptr, {{"Location", location}});
  }
  static HttpError not_found() { return HttpError(404, "Not Found"); }

  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const HeaderList& headers() const { return headers_; }
  bool is_redirect() const { return status_ >= 300 && status_ < 400; }

 private:
  int status_;
  Json detail_;
  HeaderList headers_;
};

}  // namespace platform::web
