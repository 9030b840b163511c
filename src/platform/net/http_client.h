#pragma once
// A small blocking HTTP client for outgoing calls (update checks and the
// like). Only http:// and https:// addresses are accepted.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Extra request headers, sent as given.
using Headers = HeaderList;

struct HttpResult {
  long status = 0;
  std::string body;
  // Headers of the final response (after redirects), names in lower case,
  // in the order received.
  HeaderList headers;

  // First header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Transport failure: no connection, timeout, bad address, too many
// redirects... An HTTP error status is not a transport failure.
class HttpClientError : public std::runtime_error {
 public:
  HttpClientError(const std::string& reason, int code) : std::runtime_error(reason), code_(code) {}
  // The libcurl result code, for logs.
  int code() const { return code_; }
  bool timed_out() const;

 private:
  int code_;
};

// `timeout` bounds the whole exchange, connection included. Up to three
// redirects are followed.
HttpResult http_get(const std::string& url, std::chrono::milliseconds timeout, Headers headers = {});

HttpResult http_post(const std::string& url, const std::string& body, const std::string& content_type,
                     std::chrono::milliseconds timeout, Headers headers = {});

// Any method (GET, POST, PUT, PATCH, DELETE) with an optional body; an empty
// content_type sends no body. A response body longer than max_body bytes
// ends the exchange with HttpClientError (0: no limit). Redirects are not
// followed: a method other than GET must not be replayed elsewhere.
HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::string& content_type, std::chrono::milliseconds timeout, Headers headers = {},
                        std::size_t max_body = 0);

}  // namespace platform::net
