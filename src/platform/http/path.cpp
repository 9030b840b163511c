/*
 * Checks and rewrites paths in two independent steps that both cut their input with segments().
 * normalize_request_path() works on text alone, while safe_join() also consults the file system to
 * resolve links. A normalized path starts with '/', which safe_join() refuses, so that slash has
 * to be removed before passing one on.
 */
#include "platform/http/path.h"
#include "platform/util/text.h"

#include <system_error>
#include <vector>

#include "platform/http/utf8.h"

namespace platform::http {
namespace {

using util::hex_value;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Splits on '/', dropping empty segments.
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    // Skipping empty pieces is what collapses repeated slashes: "/a//b/" yields "a" and "b".
    if (slash > start) out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// True when `p` is `base` or lies below it (both already resolved).
bool is_within(const std::filesystem::path& base, const std::filesystem::path& p) {
  // Compares whole components rather than characters, so "/srv/www2" does not count as lying below
  // "/srv/www".
  auto b = base.begin(), be = base.end();
  auto q = p.begin(), qe = p.end();
  for (; b != be; ++b, ++q) {
    if (b->empty()) continue;  // trailing separator of base
    if (q == qe || *b != *q) return false;
  }
  return true;
}

std::filesystem::path without_trailing_separator(std::filesystem::path p) {
  // A path such as "/srv/www/" has no file name and loses its last separator. The root has no
  // relative part and stays "/".
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::optional<std::string> normalize_request_path(std::string_view raw) {
  const std::size_t cut = raw.find_first_of("?#");
  if (cut != std::string_view::npos) raw = raw.substr(0, cut);
  if (raw.empty() || raw.front() != '/') return std::nullopt;

  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoding happens once: "%252F" becomes the literal text "%2F", not a slash.
        c = static_cast<char>(hi * 16 + lo);
        // An encoded separator would let "a%2F..%2Fb" pass the segment check.
        if (c == '/') return std::nullopt;
        i += 2;
      }
    }
    if (c == '\\' || is_control(static_cast<unsigned char>(c))) return std::nullopt;
    decoded += c;
  }
  if (!is_valid_utf8(decoded)) return std::nullopt;

  std::string out;
  out.reserve(decoded.size());
  for (const std::string_view seg : segments(decoded)) {
    // Checked after decoding, so "%2e%2e" is caught as "..".
    if (seg == "." || seg == "..") return std::nullopt;
    out += '/';
    out += seg;
  }
  if (out.empty() || decoded.back() == '/') out += '/';
  return out;
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base_dir,
                                               std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  if (relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos)
    return std::nullopt;

  std::filesystem::path joined = base_dir;
  for (const std::string_view seg : segments(relative)) {
    if (seg == "..") return std::nullopt;
    if (seg == ".") continue;
    joined /= std::filesystem::path(std::string(seg));
  }

  std::error_code ec;
  // Resolving both sides exposes a link below the base that leads elsewhere, and lets a base that
  // is itself a link still match. The weak form accepts a target that does not exist yet.
  const std::filesystem::path base = std::filesystem::weakly_canonical(base_dir, ec);
  if (ec) return std::nullopt;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  resolved = without_trailing_separator(resolved);
  if (!is_within(without_trailing_separator(base), resolved)) return std::nullopt;
  return resolved;
}

}  // namespace platform::http
