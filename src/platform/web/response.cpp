#include "platform/web/response.h"
#include "platform/util/text.h"

#include <cctype>

#include "platform/http/headers.h"

namespace platform::web {

Response Response::html(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return r;
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  // Non-ASCII is sent as is: the reply is UTF-8 and invalid bytes are replaced.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Response Response::redirect(const std::string& location, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  return r;
}

Response Response::download(std::string bytes, std::string mime, const std::string& filename) {
  Response r;
  r.body = std::move(bytes);
  r.headers.emplace_back("Content-Type", std::move(mime));
  r.headers.emplace_back("Content-Disposition", platform::http::content_disposition_attachment(filename));
  return r;
}

Response Response::send_file(const std::filesystem::path& path, std::string mime, const std::string& filename,
                             bool inline_disposition) {
  Response r;
  r.file = path;
  r.headers.emplace_back("Content-Type", std::move(mime));
  r.headers.emplace_back("Content-Disposition", inline_disposition
                                                     ? platform::http::content_disposition_inline(filename)
                                                     : platform::http::content_disposition_attachment(filename));
  return r;
}

Response& Response::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response& Response::set_cookie(const std::string& name, const std::string& value, const CookieOptions& o) {
  platform::http::CookieOptions co;
  co.max_age = o.max_age;
  co.path = o.path;
  co.http_only = o.http_only;
  co.same_site = o.same_site == "Strict" ? platform::http::SameSite::strict
                : o.same_site == "None"   ? platform::http::SameSite::none
                : o.same_site.empty()     ? platform::http::SameSite::unset
                                          : platform::http::SameSite::lax;
  co.secure = o.secure;
  headers.emplace_back("Set-Cookie", platform::http::build_set_cookie(name, value, co));
  return *this;
}

Response& Response::delete_cookie(const std::string& name, const std::string& path) {
  platform::http::CookieOptions co;
  co.max_age = 0;
  co.path = path;
  co.expire = true;
  headers.emplace_back("Set-Cookie", platform::http::build_set_cookie(name, "", co));
  return *this;
}

std::optional<std::string> Response::header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (platform::util::iequals(k, name)) return v;
  return std::nullopt;
}

}  // namespace platform::web
