#pragma once
// Request paths for routing and for serving files from a folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// Percent-decodes the path part of a request target ("?query" and
// "#fragment" are cut off) and collapses repeated slashes; a trailing slash
// is kept. Refused (nullopt): a path not starting with '/', an encoded
// slash or backslash (%2F, %5C), a backslash, NUL or any other control
// character, invalid UTF-8 after decoding, and any "." or ".." segment
// (also when written as %2e). '+' stays a plus sign; an invalid escape
// such as "%zz" is kept literally.
std::optional<std::string> normalize_request_path(std::string_view raw);

// base_dir joined with a '/'-separated relative path. Refused: an absolute
// path, "..", backslashes, NUL, and any result that
// lies outside base_dir once symlinks are resolved. "." and empty segments
// are ignored. The result is the resolved path (it need not exist).
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base_dir,
                                               std::string_view relative);

}  // namespace platform::http
