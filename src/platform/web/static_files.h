#pragma once
#include <filesystem>

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace platform::web {

// Files of one folder, never anything outside it (no "..", no encoded
// slashes, no links leading out). Revalidation by ETag / Last-Modified.
class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path folder);
  Response serve(const Request& req) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace platform::web
