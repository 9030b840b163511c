#pragma once
#include <exception>
#include <string>
#include <utility>

namespace platform::http {

// A request body that cannot be accepted. `status` is the HTTP status to
// answer with: 400 malformed, 413 over a limit, 500 our own failure (e.g.
// the temporary folder is not writable).
struct BodyError : std::exception {
  int status;
  std::string detail;

  BodyError(int status, std::string detail) : status(status), detail(std::move(detail)) {}
  const char* what() const noexcept override { return detail.c_str(); }
};

}  // namespace platform::http
