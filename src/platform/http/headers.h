#pragma once
// Parsing and building of individual header values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using HeaderParams = std::vector<std::pair<std::string, std::string>>;

// First parameter with this name (case-insensitive).
std::optional<std::string> find_param(const HeaderParams& params, std::string_view name);

struct ContentType {
  std::string mime;     // lower-cased, e.g. "text/html"
  HeaderParams params;  // names lower-cased, values unquoted, in order

  std::optional<std::string> param(std::string_view name) const {
    return find_param(params, name);
  }
};

struct ContentDisposition {
  std::string type;  // lower-cased: "form-data", "attachment", ...
  HeaderParams params;

  std::optional<std::string> param(std::string_view name) const {
    return find_param(params, name);
  }
};

// "Text/HTML; Charset=\"utf-8\"" -> {"text/html", {{"charset", "utf-8"}}}.
// Quoted values honour backslash escapes; parameter values keep their case.
ContentType parse_content_type(std::string_view header);

// Content-Disposition as sent in multipart bodies. Browsers do not escape
// backslashes in file names (old ones send "C:\dir\a.pdf"), so inside quotes
// only \" and \\ are taken as escapes. A `filename*=charset'lang'%XX` value
// (UTF-8 or ISO-8859-1) is decoded and stored as "filename*" (empty when it
// cannot be decoded). Values are returned as valid UTF-8.
ContentDisposition parse_content_disposition(std::string_view header);

// "a=1; b=2" -> {{"a","1"},{"b","2"}}. Surrounding double quotes are removed
// from values; entries without '=' or with an empty name are dropped.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header);

enum class SameSite { unset, lax, strict, none };

struct CookieOptions {
  std::optional<std::int64_t> max_age;  // seconds; unset = session cookie
  std::string path = "/";
  std::string domain;  // empty = host-only cookie
  bool http_only = true;
  bool secure = false;  // forced on with SameSite=None, which browsers require
  SameSite same_site = SameSite::lax;
  bool expire = false;  // delete: Max-Age=0 plus an Expires date in the past
};

// The value of a Set-Cookie header. Throws std::invalid_argument when the
// name is not a token or the value/path/domain would break the header.
std::string build_set_cookie(std::string_view name, std::string_view value,
                             const CookieOptions& options = {});

// Content-Disposition for a download. A plain printable ASCII name gives
// `attachment; filename="name.pdf"`. Any other name (non-ASCII, control
// characters, '"', '\' or '%', which some browsers would try to decode)
// gives an ASCII fallback plus the exact UTF-8 name:
// `attachment; filename="_.pdf"; filename*=UTF-8''%E2%82%AC.pdf`,
// where every unsuitable character of the fallback is replaced by '_'.
std::string content_disposition_attachment(std::string_view filename);
// The same with `inline` (for previews opened in the browser).
std::string content_disposition_inline(std::string_view filename);

// Content-Type for a file name, path or bare extension ("a/b.PDF", ".pdf",
// "pdf"). text/* types carry "; charset=utf-8". Unknown:
// application/octet-stream.
std::string mime_type_for(std::string_view path_or_extension);

}  // namespace platform::http
