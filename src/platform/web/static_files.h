#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace platform::web {

// Files of one folder, never anything outside it (no "..", no encoded
// slashes, no links leading out). Revalidation by ETag / Last-Modified.
// What was found is remembered for a second, small files with their bytes:
// resolving the path through every link and folder on each request cost
// more than the rest of the answer.
class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path folder);
  Response serve(const Request& req) const;

  static constexpr std::size_t kMaxCachedFile = 256u << 10;
  static constexpr std::size_t kMaxCachedBytes = 32u << 20;
  static constexpr auto kRecheck = std::chrono::seconds(1);

 private:
  struct Entry;
  std::shared_ptr<const Entry> find(const std::string& relative) const;
  std::shared_ptr<const Entry> load(const std::string& relative, const Entry* previous) const;
  void remember(const std::string& relative, std::shared_ptr<const Entry> entry) const;

  std::filesystem::path folder_;
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Entry>> cache_;
  mutable std::size_t cached_bytes_ = 0;
};

}  // namespace platform::web
