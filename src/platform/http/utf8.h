#pragma once
// UTF-8 checks used on everything decoded from a request, so that the rest
// of the program only ever sees valid UTF-8.
#include <string>
#include <string_view>

namespace platform::http {

bool is_valid_utf8(std::string_view s);

// Replaces every ill-formed sequence with U+FFFD, one per maximal invalid
// subpart (the same result as Python's decode(errors="replace")).
std::string to_valid_utf8(std::string_view s);

}  // namespace platform::http
