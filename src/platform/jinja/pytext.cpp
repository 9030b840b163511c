/*
 * Gives template values Python's behaviour for text and numbers: formatting, repr, rounding, floor
 * arithmetic and string methods on UTF-8 bytes. percent_format parses each conversion, takes its
 * value by key or by position, and hands both to a converter chosen by the type letter. str_format
 * cuts out each replacement field, finds its value and passes it to format_spec, which parses the
 * spec and then pads either text or a number built from sign, prefix and digits. Nothing is kept
 * between calls. Bad input is reported by throwing TemplateError, and lengths that a template
 * controls go through check_string_size.
 */
#include "platform/jinja/pytext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "platform/jinja/error.h"
#include "platform/jinja/limits.h"

namespace platform::jinja::py {

namespace {

// Reads the code point at s[i] and moves i past it, so i must be below s.size(). Since i grows by
// at least one byte on each call, the loops built on it end even on malformed text. Bytes E2 82 AC
// give 0x2, then 0x82, then 0x20AC.
char32_t decode(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110 four. A
  // stray continuation byte matches none of these and counts as a character of one byte.
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut short by the end of the text is taken one byte at a time, which keeps the loop
  // below within bounds.
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}


// Latin Extended-A pairs: which member of a pair is the capital.
bool ext_a_even_upper(char32_t c) {
  // In these ranges the capital is the even code point, as with 0x100 and 0x101. The gaps matter:
  // 0x130 and 0x131 are not a pair, and the callers map them on their own.
  return (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) ||
         (c >= 0x14A && c <= 0x177);
}
bool ext_a_odd_upper(char32_t c) {
  return (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
}

// May append two characters for one, as "SS" for 0xDF. That code point and 0xFF need their own
// branches because subtracting 0x20 would give a wrong letter, and 0xF7 is the division sign,
// which has no case. A code point that no branch covers is appended unchanged.
void append_upper(char32_t c, std::string& out) {
  if (c >= 'a' && c <= 'z') c -= 32;
  else if (c == 0xDF) { out += "SS"; return; }
  else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) c -= 0x20;
  else if (c == 0xFF) c = 0x178;
  else if (c == 0xB5) c = 0x39C;
  else if (c == 0x131) c = 'I';
  else if (c == 0x17F) c = 'S';
  else if (ext_a_even_upper(c) && (c & 1)) c -= 1;
  else if (ext_a_odd_upper(c) && !(c & 1)) c -= 1;
  append_utf8(out, c);
}

// Mirrors append_upper, with 0xD7, the multiplication sign, left alone. 0x130 becomes a plain "i"
// followed by the combining dot U+0307, so the output can again be longer than one character.
void append_lower(char32_t c, std::string& out) {
  if (c >= 'A' && c <= 'Z') c += 32;
  else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
  else if (c == 0x178) c = 0xFF;
  else if (c == 0x130) { out += "i\xCC\x87"; return; }
  else if (ext_a_even_upper(c) && !(c & 1)) c += 1;
  else if (ext_a_odd_upper(c) && (c & 1)) c += 1;
  append_utf8(out, c);
}

// The width counts code points, not bytes, and a body already that wide is appended whole. When
// centring, an odd remainder goes to the right: a body of 3 in a width of 6 gets 1 fill before it
// and 2 after.
void pad(std::string& out, const std::string& body, std::size_t width,
         char align, std::string_view fill) {
  std::size_t len = length(body);
  if (len >= width) {
    out += body;
    return;
  }
  // This counts fill characters, while the size check needs bytes, hence the multiplication by
  // fill.size(). The division test reports the maximum in place of a product that would wrap round
  // to a small number.
  std::size_t n = width - len;
  // A width from the template ('%999999999d') must not build a gigabyte.
  check_string_size(body.size(), n > UINT64_MAX / (fill.size() + 1) ? UINT64_MAX : n * fill.size());
  std::size_t left = align == '<' ? 0 : align == '>' ? n : n / 2;
  for (std::size_t i = 0; i < left; ++i) out += fill;
  out += body;
  for (std::size_t i = 0; i < n - left; ++i) out += fill;
}

std::string group_thousands(const std::string& digits, char sep) {
  // digits: an unsigned integer part
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    out += digits[i];
    // The number of digits still to come decides: in "1234567" six remain after the 1 and three
    // after the 4, giving "1,234,567". No separator follows the last digit.
    int rest = n - 1 - i;
    if (rest > 0 && rest % 3 == 0) out += sep;
  }
  return out;
}

// The spec must hold exactly one conversion, and it must take a double.
std::string c_format(const char* spec, double d) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, spec, d);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, n);
  // snprintf returns the full length even when it had to cut the output, so one second call with
  // that size is enough. The extra byte is for the terminating NUL, which the resize drops again.
  std::string big(n + 1, '\0');
  std::snprintf(big.data(), big.size(), spec, d);
  big.resize(n);
  return big;
}

// A width or precision typed in a format: digits read with saturation, so
// that the size checks see a huge value rather than an overflowed one.
std::int64_t read_count(std::string_view s, std::size_t& i) {
  std::int64_t n = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    // Clamping at every digit keeps n * 10 near 1.1e13 at most, far from 64-bit overflow. The
    // remaining digits are still consumed, so i ends up behind the whole number. With no digits at
    // all the result is 0.
    n = std::min<std::int64_t>(n * 10 + (s[i++] - '0'), std::int64_t(1) << 40);
  }
  return n;
}

// The type letter picks the notation, so this also serves 'e' and 'g'; prec must not be negative.
// A prec of 3 with 'e' builds "%.3e".
std::string fixed(double d, int prec, char type) {
  std::string spec = "%." + std::to_string(prec) + type;
  return c_format(spec.c_str(), d);
}

// Bools count as 1 and 0, and floats lose their fraction, so 3.9 gives 3. NaN, infinities and
// floats beyond 64 bits throw in float_to_int. The text in what serves only the error message.
std::int64_t as_integer(const Value& v, const char* what) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_float()) return float_to_int(v.as_float());
  throw TemplateError(std::string("%") + what + " format: a number is required");
}

std::string int_digits(std::int64_t v, char type) {
  // Yields the magnitude only; callers add the sign. Negating in unsigned arithmetic lets the
  // smallest 64-bit integer come out as 2^63, where a signed negation would overflow.
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  int base = type == 'x' || type == 'X' ? 16 : type == 'o' ? 8 : type == 'b' ? 2 : 10;
  // Base 2 is the longest case, with 64 digits, so to_chars cannot run out of room.
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string s(buf, r.ptr);
  if (type == 'X')
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A parsed format spec: [[fill]align][sign][#][0][width][grouping][.precision][type].
struct Spec {
  std::string fill = " ";
  // A zero align means that none was given, which lets text default to the left and numbers to the
  // right.
  char align = 0, sign = '-';
  bool alt = false, zero = false;
  std::size_t width = 0;
  // -1 means no precision, which differs from an explicit 0.
  std::int64_t prec = -1;
  char grouping = 0, type = 0;
};

bool is_align(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

// The fill may be any one character, so it is decoded before the align.
void read_fill_align(std::string_view spec, std::size_t& i, Spec& s) {
  // A character is a fill only if an align sign follows it. "<<5" thus has fill '<' and align '<',
  // while in "<5" the second character is no align sign and the test after this block reads the
  // '<' as the align.
  if (spec.size() >= 2) {
    std::size_t j = 0;
    decode(spec, j);
    if (j < spec.size() && is_align(spec[j])) {
      s.fill = std::string(spec.substr(0, j));
      s.align = spec[j];
      i = j + 1;
      return;
    }
  }
  if (i < spec.size() && is_align(spec[i])) s.align = spec[i++];
}

// A width or precision beyond the string limit fails before any work.
Spec parse_spec(std::string_view spec, bool numeric) {
  // The parts are read in one fixed order, and whatever is left after the type letter is an error.
  // "*^+10,.2f" gives fill '*', align '^', sign '+', width 10, grouping ',', precision 2 and type
  // 'f'.
  Spec s;
  std::size_t i = 0;
  read_fill_align(spec, i, s);
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) s.sign = spec[i++];
  if (i < spec.size() && spec[i] == '#') {
    s.alt = true;
    ++i;
  }
  // This must come before the width is read, or the zero would vanish into the number: "05" means
  // zero padding with width 5.
  if (i < spec.size() && spec[i] == '0') {
    s.zero = true;
    ++i;
  }
  s.width = static_cast<std::size_t>(read_count(spec, i));
  if (i < spec.size() && (spec[i] == ',' || spec[i] == '_')) s.grouping = spec[i++];
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    s.prec = read_count(spec, i);
  }
  check_string_size(s.width);
  // A number's precision adds digits, so it is checked together with room for the integer part,
  // which can reach 309 digits in a double. For text a precision only shortens.
  if (numeric) check_string_size(static_cast<std::uint64_t>(s.prec < 0 ? 0 : s.prec) + 400);
  if (i < spec.size()) s.type = spec[i++];
  if (i != spec.size()) throw TemplateError("invalid format specifier");
  // An explicit align wins over the '0' flag. Without one, "05" turns -42 into "-0042", since '='
  // pads behind the sign.
  if (s.zero && !s.align) {
    s.fill = "0";
    s.align = '=';
  }
  return s;
}

std::string format_text(std::string text, const Spec& s) {
  // The precision counts code points, and offset_of turns it into a byte offset so that no
  // multi-byte character is split.
  if (s.prec >= 0) text.resize(offset_of(text, s.prec));
  std::string out;
  pad(out, text, s.width, s.align ? s.align : '<', s.fill);
  return out;
}

// A number's parts before alignment: its sign, a base prefix, its digits.
struct Number {
  bool neg = false;
  std::string prefix, body;
};

// Zero, meaning no type letter, counts as an integer type. An integer with any other letter, such
// as 'f', takes the float path in format_spec.
bool is_int_type(char type) {
  return type == 0 || type == 'd' || type == 'x' || type == 'X' || type == 'o' || type == 'b' || type == 'n';
}

Number int_number(std::int64_t n, const Spec& s) {
  Number r;
  r.neg = n < 0;
  r.body = int_digits(n, s.type);
  // Grouping happens before the prefix is set, so the "0x" is never counted among the digits.
  if (s.grouping) r.body = group_thousands(r.body, s.grouping);
  if (s.alt && (s.type == 'x' || s.type == 'X' || s.type == 'o' || s.type == 'b'))
    r.prefix = std::string("0") + (s.type == 'o' ? 'o' : s.type == 'b' ? 'b' : s.type);
  return r;
}

// No type with a precision: like 'g', but keeping a ".0" on whole numbers.
std::string general_digits(double a, std::int64_t prec) {
  int p = prec == 0 ? 1 : static_cast<int>(prec);
  std::string e = fixed(a, p - 1, 'e');
  // The exponent is read from the rounded text, so a value that rounds up to the next power of ten
  // is judged by its new size.
  int exp = std::atoi(e.c_str() + e.find('e') + 1);
  if (exp < -4 || exp >= p) {
    std::string g = fixed(a, p - 1, 'g');
    return g.find('e') == std::string::npos ? e : g;
  }
  // Turns significant digits into decimals: 12.34 with precision 3 has exponent 1, so one decimal
  // is printed, "12.3". The test above guarantees exp < p, so the count is not negative.
  std::string body = fixed(a, p - 1 - exp, 'f');
  if (body.find('.') == std::string::npos) return body + ".0";
  while (body.back() == '0') body.pop_back();
  // One digit must stay behind the point: "3.000" is stripped to "3." and then becomes "3.0".
  if (body.back() == '.') body += '0';
  return body;
}

// Expects a magnitude without sign. With neither type nor precision it gives the shortest digits
// that read back as the same double; otherwise a missing precision means 6, as in printf. Integer
// letters such as 'd' end in the default branch, so a float formatted with 'd' throws.
std::string float_digits(double a, const Spec& s) {
  int prec = s.prec < 0 ? 6 : static_cast<int>(s.prec);
  switch (s.type) {
    case 0: return s.prec < 0 ? float_str(a) : general_digits(a, s.prec);
    case '%': return fixed(a * 100, prec, 'f') + "%";
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': return fixed(a, prec, s.type);
    default: throw TemplateError(std::string("unknown format code '") + s.type + "'");
  }
}

// Groups the integer part only: "1234567.5" gives "1,234,567.5".
std::string group_integer_part(const std::string& body, char sep) {
  // Fraction, exponent and percent sign all lie behind the first non-digit and are copied as they
  // are. A body such as "inf" has no leading digits and stays whole.
  std::size_t end = body.find_first_not_of("0123456789");
  if (end == std::string::npos) end = body.size();
  return group_thousands(body.substr(0, end), sep) + body.substr(end);
}

Number float_number(double d, const Spec& s) {
  Number r;
  // signbit is used because -0.0 is not below zero yet must keep its minus. NaN is shown without a
  // sign.
  r.neg = std::signbit(d) && !std::isnan(d);
  r.body = float_digits(std::fabs(d), s);
  if (s.grouping) r.body = group_integer_part(r.body, s.grouping);
  return r;
}

// '=' puts the padding between the sign and the digits.
std::string align_number(const Number& n, const Spec& s) {
  // A minus is shown whatever sign option was given; '+' and ' ' affect only numbers that are not
  // negative.
  std::string sgn = n.neg ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
  std::string out;
  if (s.align == '=') {
    std::string num = n.prefix + n.body;
    std::size_t len = sgn.size() + length(num);
    out = sgn;
    // The width was already checked in parse_spec, so the loop is bounded.
    for (std::size_t k = len; k < s.width; ++k) out += s.fill;
    out += num;
    return out;
  }
  pad(out, sgn + n.prefix + n.body, s.width, s.align ? s.align : '>', s.fill);
  return out;
}

// Python's format() of one value with a format spec.
std::string format_spec(const Value& v, std::string_view spec) {
  Spec s = parse_spec(spec, v.is_number());
  if (v.is_string() || (!v.is_number() && s.type != 'd')) return format_text(v.str(), s);
  bool is_int = v.is_int() || v.is_bool();
  // Only an integer or bool with an integer type letter stops here. The integer 3 with ".2f" goes
  // on to the float path and gives "3.00".
  if (is_int && is_int_type(s.type)) return align_number(int_number(v.is_bool() ? v.as_bool() : v.as_int(), s), s);
  return align_number(float_number(v.to_double(), s), s);
}

// The arguments of a %-format, taken in order as its conversions use them.
struct PercentArgs {
  Positional args;
  // When null, a "(key)" conversion throws and leftover arguments are an error.
  const Map* mapping;
  std::size_t used = 0;

  // '*' widths and precisions draw from here too, so the calls must follow the order of the format
  // string: width, precision, then value.
  const Value& next() {
    if (used >= args.size()) throw TemplateError("not enough arguments for format string");
    return args[used++];
  }
  // Must run after the whole format string has been read. With a mapping, unused arguments are
  // accepted, because conversions by key do not advance the counter.
  void check_all_used() const {
    if (!mapping && used < args.size()) throw TemplateError("not all arguments converted during string formatting");
  }
};

// "(key)" after the '%': the value of that key of the mapping.
std::optional<Value> read_key(std::string_view fmt, std::size_t& i, const PercentArgs& pa) {
  // The caller must ensure that i is within fmt. No result means that there is no key and the
  // value comes from the positional arguments; otherwise i moves just past the first ')'.
  if (fmt[i] != '(') return std::nullopt;
  auto close = fmt.find(')', i);
  if (close == std::string_view::npos) throw TemplateError("incomplete format key");
  std::string key(fmt.substr(i + 1, close - i - 1));
  if (!pa.mapping) throw TemplateError("format requires a mapping");
  Value v = pa.mapping->get(key);
  if (v.is_undefined()) throw TemplateError("format key '" + key + "' is missing");
  i = close + 1;
  return v;
}

// One conversion: flags, width and precision, and the type letter.
struct Conversion {
  std::string flags;
  // -1 marks a part that was not given, so "%f" can be told from "%.0f".
  std::int64_t width = -1, prec = -1;
  char type = 0;

  bool flag(char f) const { return flags.find(f) != std::string::npos; }
  std::size_t field() const { return width < 0 ? 0 : static_cast<std::size_t>(width); }
  char align() const { return flag('-') ? '<' : '>'; }
};

// A '*' width or precision takes the next argument.
void read_width(std::string_view fmt, std::size_t& i, PercentArgs& pa, Conversion& c) {
  if (i < fmt.size() && fmt[i] == '*') {
    c.width = as_integer(pa.next(), "*");
    if (c.width < 0) {
      // A negative '*' width means left alignment, as in C: -5 acts like the flag '-' with width
      // 5.
      c.flags += '-';
      c.width = -c.width;
    }
    ++i;
  } else if (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
    c.width = read_count(fmt, i);
  }
}

void read_precision(std::string_view fmt, std::size_t& i, PercentArgs& pa, Conversion& c) {
  if (i >= fmt.size() || fmt[i] != '.') return;
  ++i;
  if (i < fmt.size() && fmt[i] == '*') {
    // A negative '*' precision is taken as 0.
    c.prec = std::max<std::int64_t>(0, as_integer(pa.next(), "*"));
    ++i;
  } else {
    c.prec = read_count(fmt, i);
  }
}

// Everything after the key up to the type letter, where `i` is left.
Conversion read_conversion(std::string_view fmt, std::size_t& i, PercentArgs& pa) {
  // "%-08.3lf" gives the flags "-0", width 8, precision 3 and type 'f', with the 'l' skipped.
  // Width comes before precision because each may take an argument.
  Conversion c;
  while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) c.flags += fmt[i++];
  read_width(fmt, i, pa, c);
  read_precision(fmt, i, pa, c);
  // The max turns the "not given" value -1 into 0; cast to unsigned directly, it would look like
  // an enormous size and throw.
  check_string_size(static_cast<std::uint64_t>(std::max<std::int64_t>(c.width, 0)));
  check_string_size(static_cast<std::uint64_t>(std::max<std::int64_t>(c.prec, 0)));
  while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'L')) ++i;  // C's length letters
  if (i >= fmt.size()) throw TemplateError("incomplete format");
  c.type = fmt[i];
  return c;
}

// %s, %r and %a.
void convert_text(std::string& out, const Value& v, const Conversion& c) {
  std::string body = c.type == 's' ? v.str() : v.repr();
  // Cuts by code points: precision 2 on "héllo" keeps three bytes, "hé".
  if (c.prec >= 0) body.resize(offset_of(body, c.prec));
  pad(out, body, c.field(), c.align(), " ");
}

// %c: a one-character string, or a code point.
void convert_char(std::string& out, const Value& v, const Conversion& c) {
  std::string body;
  if (v.is_string()) body = v.as_string();
  else append_utf8(body, static_cast<char32_t>(as_integer(v, "c")));
  pad(out, body, c.field(), c.align(), " ");
}

// %d, %i, %u, %x, %X, %o: '0' pads between the sign and the digits.
void convert_int(std::string& out, const Value& v, const Conversion& c) {
  std::int64_t n = as_integer(v, "d");
  char t = c.type;
  std::string body = int_digits(n, t == 'x' || t == 'X' || t == 'o' ? t : 'd');
  // For integers the precision is a minimum number of digits, so "%.5d" of 42 gives "00042".
  if (c.prec >= 0 && static_cast<std::int64_t>(body.size()) < c.prec)
    body.insert(0, static_cast<std::size_t>(c.prec) - body.size(), '0');
  if (c.flag('#') && (t == 'x' || t == 'X' || t == 'o')) body.insert(0, std::string("0") + t);
  std::string sgn = n < 0 ? "-" : c.flag('+') ? "+" : c.flag(' ') ? " " : "";
  auto total = static_cast<std::int64_t>(sgn.size() + body.size());
  // The sign is joined on only after the zeros, so they land behind it: "%05d" of -42 has a total
  // of 3, gains two zeros and gives "-0042". The '-' flag cancels zero padding.
  if (c.width > total && !c.flag('-') && c.flag('0')) body.insert(0, static_cast<std::size_t>(c.width - total), '0');
  pad(out, sgn + body, c.field(), c.align(), " ");
}

// %e, %f, %g and their capitals, through C's printf.
void convert_float(std::string& out, const Value& v, const Conversion& c) {
  if (!v.is_number()) throw TemplateError("a real number is required for %" + std::string(1, c.type));
  // printf itself applies the flags, width and sign here, so pad is not needed. The flags hold
  // only characters accepted by read_conversion, which keeps the built spec well formed.
  std::string spec = "%" + c.flags;
  if (c.width >= 0) spec += std::to_string(c.width);
  if (c.prec >= 0) spec += "." + std::to_string(c.prec);
  spec += c.type;
  // The 400 leaves room for the integer part of a large double, which the precision does not
  // count. The width was already checked in read_conversion.
  check_string_size(static_cast<std::uint64_t>(std::max<std::int64_t>(c.prec, 0)) + 400);
  out += c_format(spec.c_str(), v.to_double());
}

void append_conversion(std::string& out, const Value& v, const Conversion& c) {
  switch (c.type) {
    case 's':
    case 'r':
    case 'a': return convert_text(out, v, c);
    case 'c': return convert_char(out, v, c);
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': return convert_int(out, v, c);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': return convert_float(out, v, c);
    default: throw TemplateError(std::string("unsupported format character '") + c.type + "'");
  }
}

}  // namespace

// Writes the shortest digits that read back as the same double, laid out like Python's repr.
// to_chars supplies them in scientific form, and the branches below only place the point. NaN,
// infinities and zeros are dealt with first.
void append_float(std::string& out, double d) {
  if (std::isnan(d)) { out += "nan"; return; }
  if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; return; }
  if (d == 0) { out += std::signbit(d) ? "-0.0" : "0.0"; return; }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
  // decpt is the number of digits in front of the decimal point. 1234.5 has digits "12345" and
  // decpt 4, 1500.0 has "15" and 4 and is filled up with two zeros, and 0.00012 has "12" and -3,
  // which puts three zeros after "0.".
  int decpt = exp + 1;
  int nd = static_cast<int>(digits.size());
  // Fixed notation covers 0.0001 up to just below 1e16. 1e16 itself has decpt 17 and is written
  // "1e+16".
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    // The exponent has at least two digits, as in "1e-05".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - nd), '0');
    out += ".0";
  } else {
    out.append(digits, 0, decpt);
    out += '.';
    out.append(digits, decpt);
  }
}

std::string float_str(double d) {
  std::string s;
  append_float(s, d);
  return s;
}

void append_string_repr(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has a single quote and no double one, so "it's"
  // needs no backslash. If both occur, single quotes enclose the text and those inside are
  // escaped.
  char q = has_single && !has_double ? '"' : '\'';
  out += q;
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t start = i;
      char32_t cp = decode(s, i);
      // Latin-1 controls, NBSP and soft hyphen are not printable in Python.
      if ((cp >= 0x80 && cp <= 0xA0) || cp == 0xAD) {
        // Code points here are at most 0xAD, so two hex digits are enough; a no-break space
        // becomes \xa0.
        out += "\\x";
        out += hex[cp >> 4];
        out += hex[cp & 15];
      } else {
        out.append(s, start, i - start);
      }
      continue;
    }
    ++i;
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += q; }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
}

void append_escaped(std::string& out, std::string_view s) {
  // start marks the first byte not yet copied, so plain runs are appended in one go. Scanning
  // bytes works on UTF-8 because the bytes of multi-byte characters are all 0x80 or above and
  // match no case.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      default: continue;
    }
    out.append(s, start, i - start);
    out += rep;
    start = i + 1;
  }
  // Copies the run after the last replaced character, or the whole text if nothing was replaced.
  out.append(s, start, s.size() - start);
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

std::string percent_format(std::string_view fmt, Positional args, const Map* mapping) {
  std::string out;
  PercentArgs pa{args, mapping};
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (++i >= fmt.size()) throw TemplateError("incomplete format");
    std::optional<Value> named = read_key(fmt, i, pa);
    // Must come before the value is taken, since '*' consumes arguments first: "%*d" with 5 and 42
    // takes 5 as the width and then prints 42. It leaves i on the type letter, and the loop's own
    // increment steps over it.
    Conversion c = read_conversion(fmt, i, pa);
    if (c.type == '%') {
      out += '%';
      continue;
    }
    append_conversion(out, named ? *named : pa.next(), c);
    // Checking after each conversion stops a format with many wide fields before the result grows
    // far past the limit.
    check_string_size(out.size());
  }
  pa.check_all_used();
  return out;
}

std::string str_format(std::string_view fmt, Positional args, Keywords kwargs) {
  std::string out;
  std::size_t auto_index = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '}') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') ++i;
      out += '}';
      continue;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    auto close = fmt.find('}', i);
    if (close == std::string_view::npos) throw TemplateError("single '{' encountered in format string");
    std::string_view field = fmt.substr(i + 1, close - i - 1);
    i = close;
    std::string_view spec;
    char conv = 0;
    // The spec is split off before '!' is looked for, so a '!' inside the spec stays there.
    // "{x!r:>10}" gives field "x", conversion 'r' and spec ">10".
    if (auto colon = field.find(':'); colon != std::string_view::npos) {
      spec = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    if (auto bang = field.find('!'); bang != std::string_view::npos) {
      if (bang + 1 < field.size()) conv = field[bang + 1];
      field = field.substr(0, bang);
    }
    const Value* v = nullptr;
    if (field.empty()) {
      if (auto_index >= args.size()) throw TemplateError("format: index out of range");
      // Only empty fields advance this counter; an explicit index leaves it alone.
      v = &args[auto_index++];
    } else if (std::isdigit(static_cast<unsigned char>(field[0]))) {
      std::size_t idx = std::strtoul(std::string(field).c_str(), nullptr, 10);
      if (idx >= args.size()) throw TemplateError("format: index out of range");
      v = &args[idx];
    } else {
      // The search does not stop at a match, so with duplicate names the last one wins.
      for (const auto& k : kwargs)
        if (k.name == field) v = &k.value;
      if (!v) throw TemplateError("format: missing key '" + std::string(field) + "'");
    }
    // A conversion makes the value a string, so text rules apply to the spec: 42 with "{!s:5}" is
    // aligned left, while "{:5}" aligns it right.
    if (conv == 'r') out += format_spec(Value(v->repr()), spec);
    else if (conv == 's') out += format_spec(Value(v->str()), spec);
    else out += format_spec(*v, spec);
    check_string_size(out.size());
  }
  return out;
}

double round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits >= 0) {
    if (ndigits > 22) return x;
    // Large enough for a sign, 309 integer digits, the point, 22 decimals and the NUL.
    char buf[400];
    // Printing and reading back rounds the exact stored value: 2.675 is held slightly below that,
    // so two digits give 2.67 where multiplying by 100 first could round up.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
  }
  double p = std::pow(10.0, -ndigits);
  // In the default rounding mode ties go to the even neighbour: 1250 with -2 becomes 12.5, then
  // 12, then 1200.
  return std::nearbyint(x / p) * p;
}

// Always throws, and callers rely on that: floordiv would otherwise go on to negate a value that
// has no positive counterpart.
void int_overflow() { throw TemplateError("integer result beyond 64 bits"); }

std::int64_t float_to_int(double d) {
  if (!std::isfinite(d)) throw TemplateError("cannot convert float infinity or NaN to integer");
  // 2^63 is exact as a double; anything at or past it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) int_overflow();
  // The cast drops the fraction toward zero, so -2.7 gives -2. The range test has to come first
  // because casting a value that does not fit is undefined; -2^63 itself does fit.
  return static_cast<std::int64_t>(d);
}

std::int64_t floordiv(std::int64_t a, std::int64_t b) {
  if (b == 0) throw TemplateError("integer division or modulo by zero");
  // Handled apart because the smallest integer divided by -1 does not fit in 64 bits, and both /
  // and % are undefined for that pair.
  if (b == -1) {
    if (a == std::numeric_limits<std::int64_t>::min()) int_overflow();
    return -a;
  }
  std::int64_t q = a / b;
  // C++ division truncates, so an inexact negative quotient is moved down by one: -7 / 2 gives -3
  // and becomes -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t mod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw TemplateError("integer division or modulo by zero");
  if (b == -1) return 0;
  std::int64_t m = a % b;
  // A nonzero result takes the sign of the divisor: -7 mod 2 goes from -1 to 1, and 7 mod -3 from
  // 1 to -2. This matches floordiv, so b * floordiv(a, b) + mod(a, b) is a again.
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

double fmod(double a, double b) {
  if (b == 0) throw TemplateError("float modulo");
  double m = std::fmod(a, b);
  if (m != 0) {
    // Same sign rule as mod: -5.5 and 2 give -1.5, then 0.5. A zero result also takes the sign of
    // b, in the branch below.
    if ((b < 0) != (m < 0)) m += b;
  } else {
    m = std::copysign(0.0, b);
  }
  return m;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so "é", stored as C3 A9, counts
// once.
std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The returned views point into s and are valid only as long as its storage.
std::vector<std::string_view> chars(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    decode(s, i);
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A count past the end gives s.size(), so callers that resize to the result can only shorten their
// text.
std::size_t offset_of(std::string_view s, std::size_t cp) {
  std::size_t i = 0;
  while (cp > 0 && i < s.size()) {
    decode(s, i);
    --cp;
  }
  return i;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // decode advances i, which is why the loop has no increment of its own.
  for (std::size_t i = 0; i < s.size();) append_upper(decode(s, i), out);
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_lower(decode(s, i), out);
  return out;
}

// Everything after the first character is lowered, so "hELLO" becomes "Hello".
std::string capitalize(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  if (!s.empty()) append_upper(decode(s, i), out);
  while (i < s.size()) append_lower(decode(s, i), out);
  return out;
}

std::string title(std::string_view s) {
  // Words start after runs of whitespace, '-', '(', '{', '[' or '<'.
  auto is_sep = [](unsigned char c) {
    return is_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
  };
  std::string out;
  std::size_t i = 0;
  // Runs of separators and runs of word bytes alternate, and both get the same treatment, since
  // separators have no case and come out unchanged. "foo-BAR" becomes "Foo-Bar".
  while (i < s.size()) {
    bool sep = is_sep(static_cast<unsigned char>(s[i]));
    std::size_t end = i;
    while (end < s.size() && is_sep(static_cast<unsigned char>(s[end])) == sep) ++end;
    std::string_view item = s.substr(i, end - i);
    std::size_t j = 0;
    append_upper(decode(item, j), out);
    while (j < item.size()) append_lower(decode(item, j), out);
    i = end;
  }
  return out;
}

// Matches ASCII characters only, so it can be applied byte by byte without hitting part of a
// multi-byte character.
bool is_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

std::string strip(std::string_view s, std::string_view chars_, bool left,
                  bool right) {
  // Both arguments are split into whole characters, so a multi-byte character in the set matches
  // only as a unit. An empty set means whitespace.
  auto cs = chars(s);
  auto set = chars(chars_);
  auto strip_it = [&](std::string_view ch) {
    if (chars_.empty()) return ch.size() == 1 && is_space(static_cast<unsigned char>(ch[0]));
    for (auto x : set)
      if (x == ch) return true;
    return false;
  };
  std::size_t b = 0, e = cs.size();
  if (left)
    while (b < e && strip_it(cs[b])) ++b;
  if (right)
    while (e > b && strip_it(cs[e - 1])) --e;
  std::string out;
  for (std::size_t k = b; k < e; ++k) out += cs[k];
  return out;
}

// In whitespace mode sep is ignored, runs count as one break and no empty parts appear, so a blank
// text gives an empty list. With a separator, empty parts are kept: "a,,b" gives "a", "" and "b".
// A negative maxsplit means no limit.
std::vector<std::string> split(std::string_view s, std::string_view sep,
                               bool whitespace, long maxsplit) {
  std::vector<std::string> out;
  if (whitespace) {
    std::size_t i = 0;
    while (true) {
      while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
      if (i >= s.size()) break;
      if (maxsplit >= 0 && static_cast<long>(out.size()) >= maxsplit) {
        std::size_t e = s.size();
        while (e > i && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
        out.emplace_back(s.substr(i, e - i));
        break;
      }
      std::size_t j = i;
      while (j < s.size() && !is_space(static_cast<unsigned char>(s[j]))) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  // An empty separator would match at every position without moving i, and the loop would not end.
  if (sep.empty()) throw TemplateError("empty separator");
  std::size_t i = 0;
  while (true) {
    if (maxsplit >= 0 && static_cast<long>(out.size()) >= maxsplit) break;
    auto p = s.find(sep, i);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(i, p - i));
    i = p + sep.size();
  }
  // The rest is added even when empty, so this mode returns at least one part.
  out.emplace_back(s.substr(i));
  return out;
}

std::vector<std::string_view> splitlines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t brk = 0;
    // "\r\n" is one break of two bytes; taken separately it would yield an extra empty line. The
    // multi-byte cases below are U+0085, U+2028 and U+2029 in UTF-8.
    if (c == '\r') brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    else if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) brk = 1;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      brk = 3;
    if (brk) {
      out.push_back(s.substr(start, i - start));
      i += brk;
      start = i;
    } else {
      ++i;
    }
  }
  // A break at the very end opens no further line: "a\n" gives one line, "a\n\n" gives "a" and an
  // empty one.
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string replace(std::string_view s, std::string_view old,
                    std::string_view repl, long count) {
  std::string out;
  // An empty pattern matches before each character and once at the end, so "ab" with "-" becomes
  // "-a-b-". The loop therefore runs one step past the last character.
  if (old.empty()) {
    auto cs = chars(s);
    long n = 0;
    for (std::size_t k = 0; k <= cs.size(); ++k) {
      if (count < 0 || n < count) {
        out += repl;
        ++n;
      }
      if (k < cs.size()) out += cs[k];
      check_string_size(out.size());
    }
    return out;
  }
  std::size_t i = 0;
  long n = 0;
  while (count < 0 || n < count) {
    auto p = s.find(old, i);
    if (p == std::string_view::npos) break;
    out.append(s, i, p - i);
    out += repl;
    check_string_size(out.size());
    // The search goes on behind the match in the source, so inserted text is not searched again
    // and replacing "a" with "aa" ends.
    i = p + old.size();
    ++n;
  }
  out.append(s, i, s.size() - i);
  return out;
}

}  // namespace platform::jinja::py
