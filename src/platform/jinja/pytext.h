#pragma once
// Python's text rules that Jinja output depends on: float repr, % and
// str.format formatting, rounding, string repr, case mapping and UTF-8
// character counting.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jinja/value.h"

#include "platform/util/utf8.h"

namespace platform::jinja::py {

// Appends one code point as UTF-8.
using platform::util::append_utf8;

void append_float(std::string& out, double d);  // repr(float)
std::string float_str(double d);
void append_string_repr(std::string& out, std::string_view s);
// markupsafe's escape: & < > " '
void append_escaped(std::string& out, std::string_view s);
std::string escape(std::string_view s);

// str % args; `mapping` is used for %(name)s forms.
std::string percent_format(std::string_view fmt, Positional args,
                           const Map* mapping);
// str.format(*args, **kwargs)
std::string str_format(std::string_view fmt, Positional args, Keywords kwargs);

// round(x, ndigits) on a float: correctly rounded, ties to even.
double round(double x, int ndigits);
// Integers are 64 bits here: where Python would go on with a bigger int,
// the render fails rather than print a different number.
[[noreturn]] void int_overflow();
// int(x) of a float: truncated; an error past 64 bits and for inf or NaN.
std::int64_t float_to_int(double d);
// Python floor division and modulo.
std::int64_t floordiv(std::int64_t a, std::int64_t b);
std::int64_t mod(std::int64_t a, std::int64_t b);
double fmod(double a, double b);

// UTF-8: code points are the unit of length, slicing and padding.
std::size_t length(std::string_view s);
std::vector<std::string_view> chars(std::string_view s);
// Byte offset of code point `cp` (clamped to the end).
std::size_t offset_of(std::string_view s, std::size_t cp);
std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string capitalize(std::string_view s);
std::string title(std::string_view s);
bool is_space(unsigned char c);
std::string strip(std::string_view s, std::string_view chars, bool left,
                  bool right);
// str.split(): on runs of whitespace when `sep` is empty.
std::vector<std::string> split(std::string_view s, std::string_view sep,
                               bool whitespace, long maxsplit);
std::vector<std::string_view> splitlines(std::string_view s);
std::string replace(std::string_view s, std::string_view old,
                    std::string_view repl, long count);

}  // namespace platform::jinja::py
