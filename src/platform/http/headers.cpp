#include "platform/http/headers.h"
#include "platform/util/text.h"

#include <stdexcept>

#include "platform/http/form.h"
#include "platform/http/utf8.h"

namespace platform::http {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

using util::iequals;
inline std::string lower(std::string_view s) { return util::ascii_lower(s); }
inline std::string_view trim(std::string_view s) { return util::trim(s); }

enum class Escapes { any, quote_and_backslash };

struct ParsedValue {
  std::string value;
  HeaderParams params;
};

ParsedValue parse_header_value(std::string_view h, Escapes escapes) {
  ParsedValue out;
  const std::size_t n = h.size();
  std::size_t i = h.find(';');
  if (i == std::string_view::npos) i = n;
  out.value = lower(trim(h.substr(0, i)));
  while (i < n) {
    if (h[i] == ';' || is_space(h[i])) {
      ++i;
      continue;
    }
    const std::size_t name_start = i;
    while (i < n && h[i] != '=' && h[i] != ';') ++i;
    std::string name = lower(trim(h.substr(name_start, i - name_start)));
    if (i >= n || h[i] == ';') continue;  // a bare word carries nothing
    ++i;
    while (i < n && (h[i] == ' ' || h[i] == '\t')) ++i;
    std::string value;
    if (i < n && h[i] == '"') {
      ++i;
      while (i < n && h[i] != '"') {
        if (h[i] == '\\' && i + 1 < n &&
            (escapes == Escapes::any || h[i + 1] == '"' || h[i + 1] == '\\')) {
          value += h[i + 1];
          i += 2;
          continue;
        }
        value += h[i++];
      }
      if (i < n) ++i;
      while (i < n && h[i] != ';') ++i;  // junk after the closing quote
    } else {
      const std::size_t value_start = i;
      while (i < n && h[i] != ';') ++i;
      value = std::string(trim(h.substr(value_start, i - value_start)));
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// charset'language'%XX... ; nullopt when it does not have that shape.
std::optional<std::string> decode_ext_value(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string_view charset = v.substr(0, q1);
  std::string raw = percent_decode_bytes(v.substr(q2 + 1));
  if (iequals(charset, "iso-8859-1") || iequals(charset, "latin1")) return latin1_to_utf8(raw);
  return to_valid_utf8(raw);
}

bool is_tchar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_cookie_octet(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// Path and Domain may hold anything printable except ';'.
bool is_safe_attribute(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == ';') return false;
  }
  return true;
}

std::string content_disposition(std::string_view type, std::string_view filename) {
  std::string out(type);
  if (filename.empty()) return out;
  const std::string name = to_valid_utf8(filename);
  bool plain = true;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '%') {
      plain = false;
      break;
    }
  }
  out += "; filename=\"";
  if (plain) {
    out += name;
    out += '"';
    return out;
  }
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // one '_' per code point
    const bool keep = c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%';
    out += keep ? ch : '_';
  }
  out += "\"; filename*=UTF-8''";
  out += percent_encode(name);
  return out;
}

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"ics", "text/calendar"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"7z", "application/x-7z-compressed"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"eml", "message/rfc822"},
    {"msg", "application/vnd.ms-outlook"},
    {"p7m", "application/pkcs7-mime"},
    {"p7s", "application/pkcs7-signature"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
};

}  // namespace

std::optional<std::string> find_param(const HeaderParams& params, std::string_view name) {
  for (const auto& [n, v] : params)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

ContentType parse_content_type(std::string_view header) {
  ParsedValue parsed = parse_header_value(header, Escapes::any);
  return {std::move(parsed.value), std::move(parsed.params)};
}

ContentDisposition parse_content_disposition(std::string_view header) {
  ParsedValue parsed = parse_header_value(header, Escapes::quote_and_backslash);
  ContentDisposition out{std::move(parsed.value), {}};
  out.params.reserve(parsed.params.size());
  for (auto& [name, value] : parsed.params) {
    if (!name.empty() && name.back() == '*') {
      // Kept even when undecodable: its presence alone marks a file part.
      out.params.emplace_back(name, decode_ext_value(value).value_or(std::string()));
    } else {
      out.params.emplace_back(name, to_valid_utf8(value));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view item = header.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim(item.substr(0, eq));
    std::string_view value = trim(item.substr(eq + 1));
    if (name.empty()) continue;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

std::string build_set_cookie(std::string_view name, std::string_view value,
                             const CookieOptions& options) {
  if (name.empty()) throw std::invalid_argument("cookie name is empty");
  for (const char c : name)
    if (!is_tchar(c)) throw std::invalid_argument("invalid character in cookie name");
  for (const char c : value)
    if (!is_cookie_octet(c)) throw std::invalid_argument("invalid character in cookie value");
  if (!is_safe_attribute(options.path) || !is_safe_attribute(options.domain))
    throw std::invalid_argument("invalid cookie path or domain");

  std::string out;
  out.reserve(64 + name.size() + value.size());
  out.append(name).append("=").append(value);
  if (!options.path.empty()) out.append("; Path=").append(options.path);
  if (!options.domain.empty()) out.append("; Domain=").append(options.domain);
  if (options.expire) {
    out += "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  } else if (options.max_age) {
    out.append("; Max-Age=").append(std::to_string(*options.max_age));
  }
  if (options.http_only) out += "; HttpOnly";
  if (options.secure || options.same_site == SameSite::none) out += "; Secure";
  switch (options.same_site) {
    case SameSite::unset: break;
    case SameSite::lax: out += "; SameSite=Lax"; break;
    case SameSite::strict: out += "; SameSite=Strict"; break;
    case SameSite::none: out += "; SameSite=None"; break;
  }
  return out;
}

std::string content_disposition_attachment(std::string_view filename) {
  return content_disposition("attachment", filename);
}

std::string content_disposition_inline(std::string_view filename) {
  return content_disposition("inline", filename);
}

std::string mime_type_for(std::string_view path_or_extension) {
  std::string_view s = path_or_extension;
  const std::size_t slash = s.find_last_of("/\\");
  const bool is_path = slash != std::string_view::npos;
  if (is_path) s = s.substr(slash + 1);
  const std::size_t dot = s.rfind('.');
  if (dot != std::string_view::npos) {
    s = s.substr(dot + 1);
  } else if (is_path) {
    return "application/octet-stream";  // "dir/README": no extension at all
  }
  for (const auto& entry : kMimeTypes) {
    if (iequals(entry.ext, s)) {
      std::string type(entry.type);
      if (type.starts_with("text/")) type += "; charset=utf-8";
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace platform::http
