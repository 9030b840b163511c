#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/web/error.h"
#include "platform/web/json.h"

namespace platform::web {

struct CookieOptions {
  std::optional<long> max_age;  // seconds; nullopt = browser session
  std::string path = "/";
  bool http_only = true;
  std::string same_site = "Lax";
  bool secure = false;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is streamed from this file instead of `body`.
  std::optional<std::filesystem::path> file;
  // Held until the answer has been sent, then let go: what the file needs
  // meanwhile (a temporary file that removes itself, say).
  std::shared_ptr<const void> keep;

  static Response html(std::string body, int status = 200);
  static Response json(const Json& value, int status = 200);
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response redirect(const std::string& location, int status = 303);
  // Attachment download of bytes held in memory.
  static Response download(std::string bytes, std::string mime, const std::string& filename);
  // Attachment download streamed from disk; inline=true lets the browser show it.
  static Response send_file(const std::filesystem::path& path, std::string mime,
                            const std::string& filename, bool inline_disposition = false);

  Response& header(std::string name, std::string value);
  Response& set_cookie(const std::string& name, const std::string& value,
                       const CookieOptions& options = {});
  Response& delete_cookie(const std::string& name, const std::string& path = "/");
  std::optional<std::string> header_value(std::string_view name) const;
};

}  // namespace platform::web
