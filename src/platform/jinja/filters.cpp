// Built-in filters on values and sequences.
#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "platform/jinja/builtins.h"
#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"

namespace platform::jinja::builtin {

// A missing argument and None both give def. Booleans count as 0 or 1 and floats go through
// float_to_int; a string is refused even if it holds digits.
std::int64_t Args::integer(std::size_t i, std::string_view name, std::int64_t def) const {
  const Value* v = get(i, name);
  if (!v || v->is_none()) return def;
  if (v->is_int()) return v->as_int();
  if (v->is_bool()) return v->as_bool();
  if (v->is_float()) return py::float_to_int(v->as_float());
  throw TemplateError("'" + std::string(name) + "' must be an integer, not " + type_name(*v));
}

// Each step looks its part up in the result of the previous one with getitem. "a.0" takes key "a"
// and then index 0, since a part made only of digits becomes an integer. An empty path is one
// lookup with an empty string.
Value attr_path(const Value& v, std::string_view path) {
  Value cur = v;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // strtoll clamps a run of digits too long for 64 bits to the largest value.
    cur = digits ? getitem(cur, Value(std::strtoll(std::string(part).c_str(), nullptr, 10)))
                 : getitem(cur, Value(std::string(part)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur;
}

Value lower_if_string(const Value& v) {
  return v.is_string() ? Value(py::lower(v.as_string())) : v;
}

namespace {

using R = Renderer;

std::string soft_str(const Value& v) { return v.str(); }

// Without the boolean flag only undefined is replaced, so 0, None and an empty string are kept.
// With it, every falsy input gives the default.
Value f_default(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  if (in.is_undefined() || (a.flag(1, "boolean", false) && !in.truthy()))
    return a.value(0, "default_value", Value(""));
  return in;
}

// Input already marked safe passes through, so applying the filter twice escapes once. An object
// that reports itself as HTML has its text marked safe without escaping.
Value f_escape(R&, const Value& in, Positional, Keywords) {
  if (in.is_safe()) return in;
  if (in.is_object() && in.as_object().html_safe()) return Value::safe(in.as_object().str());
  return Value::safe(py::escape(in.str()));
}

// Ignores the safe mark, so an ampersand in markup is escaped again.
Value f_forceescape(R&, const Value& in, Positional, Keywords) {
  return Value::safe(py::escape(in.str()));
}

Value f_safe(R&, const Value& in, Positional, Keywords) {
  if (in.is_safe()) return in;
  return Value::safe(in.str());
}

Value f_upper(R&, const Value& in, Positional, Keywords) { return same_kind(in, py::upper(soft_str(in))); }
Value f_lower(R&, const Value& in, Positional, Keywords) { return same_kind(in, py::lower(soft_str(in))); }
Value f_capitalize(R&, const Value& in, Positional, Keywords) { return same_kind(in, py::capitalize(soft_str(in))); }
Value f_title(R&, const Value& in, Positional, Keywords) { return same_kind(in, py::title(soft_str(in))); }

Value f_trim(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  return same_kind(in, py::strip(soft_str(in), a.str(0, "chars", ""), true, true));
}

Value f_length(R&, const Value& in, Positional, Keywords) {
  return static_cast<std::int64_t>(length_of(in));
}

// The attribute values are collected first, because a single safe item or a safe separator turns
// the whole result into markup and plain pieces must then be escaped. With autoescape on, joining
// "a&" and a safe "b" with "&" escapes both ampersands; with it off, everything is joined as
// written and the result is plain.
Value f_join(R& r, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  Value sep = a.value(0, "d", Value(""));
  const Value* attr = a.get(1, "attribute");
  Seq seq = to_seq(in);
  List items;
  items.reserve(seq.list().size());
  for (const auto& v : seq.list()) items.push_back(attr && !attr->is_none() ? attr_path(v, attr->str()) : v);
  bool markup = false;
  if (r.autoescape()) {
    markup = sep.is_safe();
    for (const auto& v : items) markup = markup || v.is_safe();
  }
  std::string out;
  // Escaped once here rather than at each use in the loop.
  std::string s = markup && !sep.is_safe() ? py::escape(sep.str()) : sep.str();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += s;
    if (markup && !items[i].is_safe()) py::append_escaped(out, items[i].str());
    else items[i].append_str(out);
    // Checked per item, so a join past the cap stops soon after crossing it.
    check_string_size(out.size());
  }
  return markup ? Value::safe(std::move(out)) : Value(std::move(out));
}

// With autoescape on and at least one of the three texts safe, the plain ones are escaped before
// the replacement. The search text then matches the input in its escaped form: looking for a plain
// "&" in a plain "a&b" with a safe replacement looks for the escaped ampersand. In the other cases
// the raw texts are used and the result is plain.
Value f_replace(R& r, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  Value old = a.value(0, "old", Value(""));
  Value repl = a.value(1, "new", Value(""));
  long count = static_cast<long>(a.integer(2, "count", -1));
  if (!r.autoescape())
    return py::replace(soft_str(in), old.str(), repl.str(), count);
  bool markup = in.is_safe() || old.is_safe() || repl.is_safe();
  if (!markup) return py::replace(soft_str(in), old.str(), repl.str(), count);
  std::string s = in.is_safe() ? in.str() : py::escape(in.str());
  std::string o = old.is_safe() ? old.str() : py::escape(old.str());
  std::string n = repl.is_safe() ? repl.str() : py::escape(repl.str());
  return Value::safe(py::replace(s, o, n, count));
}

// Empty input gives undefined rather than an error, so a default filter can follow.
Value f_first(R&, const Value& in, Positional, Keywords) {
  Seq s = to_seq(in);
  if (s.list().empty()) return Value::undefined("first");
  return s.list().front();
}

Value f_last(R&, const Value& in, Positional, Keywords) {
  Seq s = to_seq(in);
  if (s.list().empty()) return Value::undefined("last");
  return s.list().back();
}

// Returns false for text that is not a number, leaving the caller to fall back. An underscore is
// dropped only between two digits: "1_000" reads as 1000, while "1__0" keeps its underscores and
// strtod stops at the first.
bool parse_float(std::string_view text, double& out) {
  std::string s = py::strip(text, "", true, true);
  std::string clean;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 1])))
      continue;
    // strtod also reads hexadecimal floats such as 0x1p3, which Python's float() does not accept,
    // so these letters are refused beforehand.
    if (s[i] == 'x' || s[i] == 'X' || s[i] == 'p' || s[i] == 'P') return false;
    clean += s[i];
  }
  if (clean.empty()) return false;
  char* end = nullptr;
  out = std::strtod(clean.c_str(), &end);
  // The whole text has to be consumed; "12abc" stops at the a and is refused.
  return end && *end == 0;
}

// Returns false when the text is not an integer in the given base, and writes out only on success.
// A well-formed number that does not fit 64 bits goes to int_overflow instead, so it does not
// silently become the default.
bool parse_int(std::string_view text, int base, std::int64_t& out) {
  std::string s = py::strip(text, "", true, true);
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // A prefix is skipped only if it belongs to the base. "0x1f" in base 16 leaves "1f", which is
  // 31; in base 10 the x counts as digit 33 and the text is refused.
  if (base == 16 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
  else if (base == 8 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) i += 2;
  else if (base == 2 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) i += 2;
  std::string digits;
  for (; i < s.size(); ++i) {
    // Skips a single underscore between digits. A leading, trailing or doubled one falls through,
    // gets the value 99 and is refused.
    if (s[i] == '_' && !digits.empty() && i + 1 < s.size() && s[i + 1] != '_') continue;
    int d = std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
            : std::isalpha(static_cast<unsigned char>(s[i])) ? std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10
                                                             : 99;
    if (d >= base) return false;
    digits += s[i];
  }
  if (digits.empty()) return false;
  std::uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // The negative side reaches one further: -9223372036854775808 fits and 9223372036854775808 does
  // not, so the magnitude is parsed unsigned and compared with a limit that depends on the sign.
  std::uint64_t limit = neg ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  if (r.ec == std::errc::result_out_of_range || u > limit) py::int_overflow();
  // Subtracting in unsigned arithmetic wraps instead of overflowing, which lets the smallest int64
  // through.
  out = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  return true;
}

// A string is tried as an integer in the base first and then as a float, so "3.7" fails at the dot
// and is converted from 3.7. The default covers text that is neither and types with no conversion,
// while undefined is an error. base matters for strings only.
Value f_int(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  Value def = a.value(0, "default", Value(0));
  int base = static_cast<int>(a.integer(1, "base", 10));
  if (in.is_int()) return in;
  if (in.is_bool()) return std::int64_t(in.as_bool());
  if (in.is_float()) {
    return py::float_to_int(in.as_float());
  }
  if (in.is_undefined()) undefined_error(in);
  if (in.is_string()) {
    std::int64_t i;
    if (parse_int(in.as_string(), base, i)) return i;
    double d;
    // "inf" and "nan" parse as floats but have no integer value, so they end in the default.
    if (parse_float(in.as_string(), d) && std::isfinite(d)) return py::float_to_int(d);
  }
  return def;
}

// Text that does not parse gives the default, but undefined input is an error. Unlike the int
// filter this one accepts "inf" and "nan", since a double can hold them.
Value f_float(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  Value def = a.value(0, "default", Value(0.0));
  if (in.is_number()) return in.to_double();
  if (in.is_undefined()) undefined_error(in);
  if (in.is_string()) {
    double d;
    if (parse_float(in.as_string(), d)) return d;
  }
  return def;
}

// The method name is checked before the input, so a bad name fails for every value. ceil and floor
// scale, round and scale back: 2.341 with precision 2 and ceil goes to 234.1, then 235, then 2.35.
// Those two give a float even for an integer, whereas common keeps integers as integers.
Value f_round(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  std::int64_t prec = a.integer(0, "precision", 0);
  std::string method = a.str(1, "method", "common");
  if (method != "common" && method != "ceil" && method != "floor")
    throw TemplateError("method must be common, ceil or floor");
  if (!in.is_number()) {
    if (in.is_undefined()) undefined_error(in);
    throw TemplateError("type " + type_name(in) + " doesn't define __round__ method");
  }
  if (method == "common") {
    if (in.is_int() || in.is_bool()) {
      std::int64_t v = in.is_bool() ? in.as_bool() : in.as_int();
      // An integer has no digits after the point, so only a negative precision can change it: 1234
      // with -2 becomes 1200.
      if (prec >= 0) return v;
      return py::float_to_int(py::round(static_cast<double>(v), static_cast<int>(prec)));
    }
    return py::round(in.as_float(), static_cast<int>(prec));
  }
  double scale = std::pow(10.0, static_cast<double>(prec));
  double v = in.to_double() * scale;
  return (method == "ceil" ? std::ceil(v) : std::floor(v)) / scale;
}

Value f_abs(R&, const Value& in, Positional, Keywords) {
  if (in.is_int()) {
    // The smallest int64 has no positive counterpart, so it is caught before the negation below.
    if (in.as_int() == std::numeric_limits<std::int64_t>::min()) py::int_overflow();
    return in.as_int() < 0 ? -in.as_int() : in.as_int();
  }
  if (in.is_bool()) return std::int64_t(in.as_bool());
  if (in.is_float()) return std::fabs(in.as_float());
  if (in.is_undefined()) undefined_error(in);
  throw TemplateError("bad operand type for abs(): '" + type_name(in) + "'");
}

// A string is returned as it is, with its safe mark if it has one, and an object that reports
// itself as HTML yields safe text. Converting either through plain text would have it escaped
// later.
Value f_string(R&, const Value& in, Positional, Keywords) {
  if (in.is_string()) return in;
  if (in.is_object() && in.as_object().html_safe()) return Value::safe(in.str());
  return in.str();
}

Value f_list(R&, const Value& in, Positional, Keywords) {
  Seq s = to_seq(in);
  // Tuples are kept out of this shortcut so that their result is a list and not the tuple itself.
  if (s.items && !in.is_tuple()) return in;
  return Value(List(s.list()));
}

// Sorting keys: a list of attribute values, lowercased unless case-sensitive.
struct KeyGetter {
  std::vector<std::string> paths;
  // When true, string keys are lowercased for comparison only, so "b" sorts between "A" and "C".
  // The items keep their spelling.
  bool fold;
  // Without a path the item is its own key. One path gives the bare value, and several give a list
  // with one value per path, in the order written.
  Value key(const Value& item) const {
    if (paths.empty()) return fold ? lower_if_string(item) : item;
    if (paths.size() == 1) {
      Value v = attr_path(item, paths[0]);
      return fold ? lower_if_string(v) : v;
    }
    List k;
    for (const auto& p : paths) {
      Value v = attr_path(item, p);
      k.push_back(fold ? lower_if_string(v) : v);
    }
    return Value(std::move(k));
  }
};

// With multi set, "a,b" names two paths, as sort uses it. min, max and unique pass false, so a
// comma is then part of the attribute name. A missing or None attribute leaves the paths empty.
KeyGetter key_getter(const Value* attribute, bool case_sensitive, bool multi) {
  KeyGetter g{{}, !case_sensitive};
  if (attribute && !attribute->is_none()) {
    std::string a = attribute->str();
    if (multi) {
      for (auto& part : py::split(a, ",", false, -1)) g.paths.push_back(part);
    } else {
      g.paths.push_back(a);
    }
  }
  return g;
}

// Python's sorted(): stable, and reverse keeps equal items in order.
List sorted_by(List items, const KeyGetter& g, bool reverse) {
  // Each key is computed once and paired with the item's index, so attribute lookups are not
  // repeated for every comparison and the items themselves move only at the end.
  std::vector<std::pair<Value, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(g.key(items[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    // Reverse swaps the operands instead of turning the result around. For items 1a, 1b, 2
    // compared by number this gives 2, 1a, 1b; reversing a sorted list would give 2, 1b, 1a.
    return reverse ? compare(y.first, x.first) < 0 : compare(x.first, y.first) < 0;
  });
  List out;
  out.reserve(items.size());
  // Each index occurs once in keyed, so no item is moved from twice.
  for (const auto& [key, i] : keyed) out.push_back(std::move(items[i]));
  return out;
}

Value f_sort(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  bool reverse = a.flag(0, "reverse", false);
  bool cs = a.flag(1, "case_sensitive", false);
  Seq s = to_seq(in);
  // Sorts a copy of the elements, so the list in the template's context keeps its order.
  return Value(sorted_by(List(s.list()), key_getter(a.get(2, "attribute"), cs, true), reverse));
}

Value f_dictsort(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  bool cs = a.flag(0, "case_sensitive", false);
  std::string by = a.str(1, "by", "key");
  bool reverse = a.flag(2, "reverse", false);
  if (by != "key" && by != "value") throw TemplateError("You can only sort by either \"key\" or \"value\"");
  if (!in.is_map()) throw TemplateError("dictsort requires a mapping");
  List items;
  for (const auto& [key, v] : in.as_map()) items.push_back(Value::tuple({Value(key), v}));
  // The items are (key, value) tuples, and attr_path reads the digit path "0" or "1" as an index
  // into them.
  KeyGetter g{{by == "key" ? "0" : "1"}, !cs};
  return Value(sorted_by(std::move(items), g, reverse));
}

// Does the work of select, reject, selectattr and rejectattr. The attribute forms take one more
// leading argument, which off skips: for selectattr("age", "gt", 18) the path is age, the test is
// gt and targs holds 18. Without a test name the truth of the value decides. The output holds the
// items themselves, not the attribute values that were tested.
Value select_or_reject(R& r, const Value& in, Positional p, Keywords k, bool attr, bool select) {
  std::size_t off = attr ? 1 : 0;
  std::string path;
  if (attr) {
    if (p.empty()) throw TemplateError("missing parameter for attribute name");
    path = p[0].str();
  }
  bool has_test = p.size() > off;
  std::string test = has_test ? p[off].str() : "";
  Positional targs = has_test ? p.subspan(off + 1) : Positional();
  Seq s = to_seq(in);
  List out;
  for (const auto& item : s.list()) {
    Value v = attr ? attr_path(item, path) : item;
    // Keywords are handed to the test as they are, and are ignored when there is no test.
    bool ok = has_test ? r.test(test, v, targs, k) : v.truthy();
    if (ok == select) out.push_back(item);
  }
  return Value(std::move(out));
}

Value f_select(R& r, const Value& in, Positional p, Keywords k) { return select_or_reject(r, in, p, k, false, true); }
Value f_reject(R& r, const Value& in, Positional p, Keywords k) { return select_or_reject(r, in, p, k, false, false); }
Value f_selectattr(R& r, const Value& in, Positional p, Keywords k) { return select_or_reject(r, in, p, k, true, true); }
Value f_rejectattr(R& r, const Value& in, Positional p, Keywords k) { return select_or_reject(r, in, p, k, true, false); }

// Has two forms. With no positional argument and an attribute keyword it collects attribute
// values; otherwise the first positional argument names a filter that is run on each item. In the
// second form every keyword goes to that filter, including attribute and default.
Value f_map(R& r, const Value& in, Positional p, Keywords k) {
  Seq s = to_seq(in);
  List out;
  out.reserve(s.list().size());
  const Value* attribute = nullptr;
  const Value* def = nullptr;
  for (const auto& kw : k) {
    if (kw.name == "attribute") attribute = &kw.value;
    if (kw.name == "default") def = &kw.value;
  }
  if (p.empty() && attribute) {
    std::string path = attribute->str();
    for (const auto& item : s.list()) {
      Value v = attr_path(item, path);
      // The default stands in only for an undefined result, and a default of None counts as not
      // given.
      out.push_back(v.is_undefined() && def && !def->is_none() ? *def : v);
    }
    return Value(std::move(out));
  }
  if (p.empty()) throw TemplateError("map requires a filter argument");
  std::string name = p[0].str();
  // The filter's own name is cut off, so it sees only the arguments meant for it.
  for (const auto& item : s.list()) out.push_back(r.filter(name, item, p.subspan(1), k));
  return Value(std::move(out));
}

// Each item is added to the right of the running total, beginning with start: 1 and 2 with start
// 10 go 10, 11, 13. Empty input returns start unchanged. The addition is the template's own +
// operator, with the same type errors.
Value f_sum(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  const Value* attr = a.get(0, "attribute");
  Value total = a.value(1, "start", Value(0));
  Seq s = to_seq(in);
  for (const auto& item : s.list())
    total = arith(BinOp::Add, total, attr && !attr->is_none() ? attr_path(item, attr->str()) : item);
  return total;
}

// Compares keys but returns the original item. The comparison is strict, so the first of several
// equal items wins: max of "b" and "B" is "b" when case is ignored. Empty input gives undefined,
// not an error.
Value min_or_max(const Value& in, Positional p, Keywords k, bool want_max) {
  Args a{p, k};
  bool cs = a.flag(0, "case_sensitive", false);
  KeyGetter g = key_getter(a.get(1, "attribute"), cs, false);
  Seq s = to_seq(in);
  const List& l = s.list();
  if (l.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  std::size_t best = 0;
  Value bk = g.key(l[0]);
  for (std::size_t i = 1; i < l.size(); ++i) {
    Value key = g.key(l[i]);
    int c = compare(key, bk);
    if (want_max ? c > 0 : c < 0) {
      best = i;
      bk = std::move(key);
    }
  }
  return l[best];
}

Value f_min(R&, const Value& in, Positional p, Keywords k) { return min_or_max(in, p, k, false); }
Value f_max(R&, const Value& in, Positional p, Keywords k) { return min_or_max(in, p, k, true); }

// Cuts the input into rows of n items. Five items with n = 2 give rows of 2, 2 and 1, and a fill
// value pads the last row to 2. Empty input gives no rows at all.
Value f_batch(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  std::int64_t n = a.integer(0, "linecount", 0);
  if (n <= 0) throw TemplateError("batch size must be positive");
  const Value* fill = a.get(1, "fill_with");
  // Only padding can make a row longer than the input itself, so n is checked against the cap only
  // when there is a fill value.
  if (fill && !fill->is_none()) check_list_size(static_cast<std::uint64_t>(n));
  Seq s = to_seq(in);
  List out, cur;
  for (const auto& item : s.list()) {
    // A full row is stored when the next item arrives, not when it fills up, so the last row is
    // always left for the code after the loop.
    if (static_cast<std::int64_t>(cur.size()) == n) {
      out.emplace_back(std::move(cur));
      cur = List();
    }
    cur.push_back(item);
  }
  if (!cur.empty()) {
    if (fill && !fill->is_none())
      while (static_cast<std::int64_t>(cur.size()) < n) cur.push_back(*fill);
    out.emplace_back(std::move(cur));
  }
  return Value(std::move(out));
}

// One group of groupby: unpacks and prints as the pair (grouper, list),
// and has those two as attributes.
class GroupTuple final : public Object {
 public:
  GroupTuple(Value grouper, Value list) : grouper_(std::move(grouper)), list_(std::move(list)) {}
  Value get_attr(std::string_view n) const override {
    if (n == "grouper") return grouper_;
    if (n == "list") return list_;
    return Value::undefined(std::string(n));
  }
  Value get_item(const Value& key) const override {
    // Valid indexes are -2 to 1, as for a Python pair. The low bit picks the part: 0 and -2 are
    // even and give the grouper, 1 and -1 are odd and give the list.
    if (key.is_int() && key.as_int() >= -2 && key.as_int() <= 1) return (key.as_int() & 1) ? list_ : grouper_;
    if (key.is_string()) return get_attr(key.as_string());
    return Value::undefined(key.str());
  }
  std::optional<List> items() const override { return List{grouper_, list_}; }
  std::optional<std::size_t> length() const override { return 2; }
  std::string str() const override { return to_value().repr(); }
  bool equals(const Object& other) const override {
    // The cast gives null for any other kind of object, which then compares unequal.
    auto* o = dynamic_cast<const GroupTuple*>(&other);
    return o && o->grouper_ == grouper_ && o->list_ == list_;
  }
  std::string type_name() const override { return "tuple"; }
  Value to_value() const override { return Value::tuple({grouper_, list_}); }

 private:
  Value grouper_, list_;
};

// Jinja's attribute getter: a dotted path (digits index) or an integer,
// `def` standing in for any undefined step when it is not None.
Value group_key(const Value& item, const Value& attribute, const Value& def) {
  if (!attribute.is_string()) {
    // A non-string attribute, such as an integer, is a single key and is not split at dots.
    Value v = getitem(item, attribute);
    return v.is_undefined() && !def.is_none() ? def : v;
  }
  Value cur = item;
  for (const auto& part : py::split(attribute.as_string(), ".", false, -1)) {
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    cur = digits ? getitem(cur, Value(std::strtoll(part.c_str(), nullptr, 10))) : getitem(cur, Value(part));
    // The walk continues from the default, so for "a.b" with no a the part b is looked up in the
    // default.
    if (cur.is_undefined() && !def.is_none()) cur = def;
  }
  return cur;
}

// Sorts the items by key and then cuts the sorted sequence into runs of equal keys, so items that
// were apart in the input meet in one group. The stable sort keeps input order inside each group,
// and the groups come out in key order.
Value f_groupby(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  const Value* attribute = a.get(0, "attribute");
  if (!attribute) throw TemplateError("groupby() missing required argument 'attribute'");
  Value def = a.value(1, "default");
  bool cs = a.flag(2, "case_sensitive", false);
  Seq s = to_seq(in);
  const List& items = s.list();
  std::vector<std::pair<Value, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    Value key = group_key(items[i], *attribute, def);
    // The key is folded here for both sorting and grouping, so "A" and "a" share a group unless
    // case_sensitive is set.
    keyed.emplace_back(cs ? key : lower_if_string(key), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return compare(x.first, y.first) < 0; });
  List out;
  for (std::size_t i = 0; i < keyed.size();) {
    // The positions from i up to j form one group, and the next one starts at j.
    std::size_t j = i;
    List group;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) group.push_back(items[keyed[j++].second]);
    // Without case sensitivity the group shows the key of its first item as written.
    Value grouper = cs ? keyed[i].first : group_key(group.front(), *attribute, def);
    // The grouper was worked out before this line because it needs the first item, and group is
    // moved away here.
    out.emplace_back(std::shared_ptr<const Object>(std::make_shared<GroupTuple>(grouper, Value(std::move(group)))));
    i = j;
  }
  return Value(std::move(out));
}

// Splits into `slices` columns, the first ones one item longer; fill_with
// pads the shorter ones.
Value f_slice(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  const Value* n = a.get(0, "slices");
  if (!n) throw TemplateError("slice() missing required argument 'slices'");
  if (!n->is_int() && !n->is_bool()) throw TemplateError("'" + type_name(*n) + "' object cannot be interpreted as an integer");
  std::int64_t slices = n->is_bool() ? n->as_bool() : n->as_int();
  if (slices == 0) throw TemplateError("integer division or modulo by zero");
  const Value* fill = a.get(1, "fill_with");
  Seq s = to_seq(in);
  const List& seq = s.list();
  List out;
  // A negative count gives an empty list; zero was already refused above, before it could reach
  // the division.
  if (slices < 0) return Value(std::move(out));
  // The number of columns comes from the argument and not from the input, so it is checked before
  // any are built.
  check_list_size(static_cast<std::uint64_t>(slices));
  auto length = static_cast<std::int64_t>(seq.size());
  // Seven items in 3 slices give per = 2 and extra = 1. The columns cover positions 0 to 2, 3 to 4
  // and 5 to 6.
  std::int64_t per = length / slices, extra = length % slices, offset = 0;
  for (std::int64_t i = 0; i < slices; ++i) {
    std::int64_t start = offset + i * per;
    // Raised after start and before end are computed, which makes this column one item longer and
    // shifts all later ones.
    if (i < extra) ++offset;
    std::int64_t end = offset + (i + 1) * per;
    List part(seq.begin() + start, seq.begin() + end);
    // Adds one fill item to each column from index extra on; with seven items in 3 slices these
    // are the second and third.
    if (fill && !fill->is_none() && i >= extra) part.push_back(*fill);
    out.emplace_back(std::move(part));
  }
  return Value(std::move(out));
}

Value f_reverse(R&, const Value& in, Positional, Keywords) {
  if (in.is_string()) {
    // The string is split by py::chars and joined from the back, because reversing bytes would
    // break multi-byte UTF-8. A string gives a string; other input gives a new list.
    auto cs = py::chars(in.as_string());
    std::string r;
    for (auto it = cs.rbegin(); it != cs.rend(); ++it) r += *it;
    return same_kind(in, std::move(r));
  }
  Seq s = to_seq(in);
  List l(s.list().rbegin(), s.list().rend());
  return Value(std::move(l));
}

// Keeps the first item for each key, in input order. Case is ignored by default, so "a", "A", "b"
// gives "a", "b".
Value f_unique(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  KeyGetter g = key_getter(a.get(1, "attribute"), a.flag(0, "case_sensitive", false), false);
  Seq s = to_seq(in);
  List out, seen;
  // Scalars are looked up by a text that is equal exactly when Python's
  // hashes compare equal (1 == 1.0 == True), so long lists stay linear.
  std::unordered_set<std::string> seen_scalars;
  // The first letter keeps types apart: the string "1" becomes s1, while 1, 1.0 and true all
  // become i1. A whole float is written as an integer only below 9.2e18, just under the int64
  // limit, since a larger cast would be undefined. NaN and containers return false and have no
  // text key.
  auto scalar_key = [](const Value& v, std::string& key) {
    if (v.is_none()) key = "N";
    else if (v.is_string()) key = "s" + v.as_string();
    else if (v.is_int() || v.is_bool()) key = "i" + std::to_string(v.is_bool() ? v.as_bool() : v.as_int());
    else if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::trunc(v.as_float()) &&
             std::fabs(v.as_float()) < 9.2e18)
      key = "i" + std::to_string(static_cast<std::int64_t>(v.as_float()));
    else if (v.is_float() && !std::isnan(v.as_float())) key = "f" + v.repr();
    else return false;
    return true;
  };
  std::string key_text;
  for (const auto& item : s.list()) {
    Value key = g.key(item);
    if (scalar_key(key, key_text)) {
      // insert reports false in second when the key was already there, so the item is a duplicate.
      if (!seen_scalars.insert(key_text).second) continue;
    } else {
      // Keys without a text form are compared one by one with those kept so far, so this path
      // slows down as they grow in number.
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
    }
    out.push_back(item);
  }
  return Value(std::move(out));
}

Value f_items(R&, const Value& in, Positional, Keywords) {
  // Undefined counts as an empty mapping, so a loop over a missing one runs zero times. Other
  // types that are not maps are an error.
  if (in.is_undefined()) return Value(List());
  if (!in.is_map()) throw TemplateError("can only get item pairs from a mapping");
  List out;
  for (const auto& [key, v] : in.as_map()) out.push_back(Value::tuple({Value(key), v}));
  return Value(std::move(out));
}

Value f_attr(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  // attr() never falls back to items: a dict key is not an attribute.
  if (in.is_map()) return Value::undefined(a.str(0, "name", ""));
  return getattr(in, a.str(0, "name", ""));
}

}  // namespace

}  // namespace platform::jinja::builtin

namespace platform::jinja {

// Called from the Environment constructor, so a filter the program adds later under one of these
// names replaces it.
void register_filters(std::unordered_map<std::string, FilterDef>& f) {
  using namespace builtin;
  // Leaves the user function empty. Evaluation tests the built-in pointer first, so the empty
  // function is not called.
  auto add = [&](const char* name, BuiltinFilter fn) { f[name] = FilterDef{fn, {}}; };
  add("default", f_default);
  add("d", f_default);
  add("escape", f_escape);
  add("e", f_escape);
  add("forceescape", f_forceescape);
  add("safe", f_safe);
  add("upper", f_upper);
  add("lower", f_lower);
  add("capitalize", f_capitalize);
  add("title", f_title);
  add("trim", f_trim);
  add("length", f_length);
  add("count", f_length);
  add("join", f_join);
  add("replace", f_replace);
  add("first", f_first);
  add("last", f_last);
  add("int", f_int);
  add("float", f_float);
  add("round", f_round);
  add("abs", f_abs);
  add("string", f_string);
  add("list", f_list);
  add("sort", f_sort);
  add("dictsort", f_dictsort);
  add("select", f_select);
  add("reject", f_reject);
  add("selectattr", f_selectattr);
  add("rejectattr", f_rejectattr);
  add("map", f_map);
  add("sum", f_sum);
  add("min", f_min);
  add("max", f_max);
  add("batch", f_batch);
  add("slice", f_slice);
  add("groupby", f_groupby);
  add("reverse", f_reverse);
  add("unique", f_unique);
  add("items", f_items);
  add("attr", f_attr);
  register_text_filters(f);
}

}  // namespace platform::jinja
