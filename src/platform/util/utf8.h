#pragma once
// UTF-8 code points in and out.
#include <string>
#include <string_view>

namespace platform::util {

// Appends the code point's UTF-8 bytes.
void append_utf8(std::string& out, char32_t cp);
// The code points of a text; a sequence cut short at the end gives U+FFFD
// instead of reading past it. Meant for text already checked as UTF-8.
std::u32string decode_utf8(std::string_view s);

}  // namespace platform::util
