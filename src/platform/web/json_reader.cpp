#include "platform/web/json_reader.h"

#include <string>

namespace platform {

namespace {

std::string too_deep_text(std::size_t byte, std::size_t max_depth) {
  return "[json.exception.too_deep] nesting deeper than " + std::to_string(max_depth) + " at byte " +
         std::to_string(byte + 1);
}

}  // namespace

// The id stays clear of the library's own ones (101-116 for parsing).
JsonTooDeep::JsonTooDeep(std::size_t byte, std::size_t max_depth)
    : Json::exception(199, too_deep_text(byte, max_depth).c_str()) {}

std::size_t json_too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot close the string
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

Json read_json(std::string_view text, std::size_t max_depth) {
  if (std::size_t at = json_too_deep_at(text, max_depth); at != std::string_view::npos) throw JsonTooDeep(at, max_depth);
  return Json::parse(text);
}

Json read_json_or_discarded(std::string_view text, std::size_t max_depth) {
  if (json_too_deep_at(text, max_depth) != std::string_view::npos) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace platform
