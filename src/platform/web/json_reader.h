#pragma once
// JSON that comes from outside the process: request bodies, cookies,
// WebSocket frames, other servers' replies, files others may write.
// Copying, comparing and printing a value recurse over its nesting, so a
// text of a hundred thousand brackets would overflow the stack in any of
// them: nesting is bounded by a scan of the text before any value is built.
#include <cstddef>
#include <string_view>

#include "platform/web/json.h"

namespace platform {

inline constexpr std::size_t kMaxJsonDepth = 64;

// Thrown for a text nesting arrays and objects deeper than allowed. It is a
// Json::exception, so a caller that handles malformed JSON handles it too.
class JsonTooDeep : public Json::exception {
 public:
  JsonTooDeep(std::size_t byte, std::size_t max_depth);
};

// Throws JsonTooDeep, or Json::parse_error for a text that is not JSON.
Json read_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// The same without exceptions: a discarded value (is_discarded()) instead.
Json read_json_or_discarded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Where the text first opens an array or object past max_depth (brackets
// inside strings do not count); npos when it never does. One pass, no recursion.
std::size_t json_too_deep_at(std::string_view text, std::size_t max_depth);

}  // namespace platform
