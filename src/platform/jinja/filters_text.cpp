// Built-in filters that shape text: formatting, truncation, layout, HTML,
// URLs and JSON.
#include <algorithm>
#include <cmath>

#include "platform/jinja/builtins.h"
#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"

namespace platform::jinja::builtin {

namespace {

using R = Renderer;

// Expands percent-style placeholders in the input through percent_format, which reads its values
// either from the positional list or from a map built out of the keyword arguments.
Value f_format(R&, const Value& in, Positional p, Keywords k) {
  // The two argument styles feed different parameters of percent_format, so a mixed call is
  // refused instead of dropping one set.
  if (!p.empty() && !k.empty())
    throw TemplateError("can't handle positional and keyword arguments at the same time");
  if (!k.empty()) {
    Map m;
    for (const auto& kw : k) m.set(std::string(kw.name), kw.value);
    return same_kind(in, py::percent_format(in.str(), {}, &m));
  }
  // A call with no arguments also lands here with an empty p, so the format string is still
  // processed.
  return same_kind(in, py::percent_format(in.str(), p, nullptr));
}

// Shortens text to at most length characters, end marker included. With the defaults, anything up
// to 255 + 5 = 260 characters comes back whole, so a text is not cut just to save a few
// characters.
Value f_truncate(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  std::string s = in.str();
  std::int64_t length = a.integer(0, "length", 255);
  bool killwords = a.flag(1, "killwords", false);
  std::string end = a.str(2, "end", "...");
  std::int64_t leeway = a.integer(3, "leeway", 5);
  auto end_len = static_cast<std::int64_t>(py::length(end));
  // This guarantees that length - end_len below is not negative before it is cast to an unsigned
  // size.
  if (length < end_len) throw TemplateError("expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
  if (leeway < 0) throw TemplateError("expected leeway >= 0, got " + std::to_string(leeway));
  if (static_cast<std::int64_t>(py::length(s)) <= length + leeway) return in.is_string() ? in : Value(s);
  // offset_of turns a character count into a byte offset, so the cut cannot land inside a
  // multi-byte character.
  std::string head = s.substr(0, py::offset_of(s, static_cast<std::size_t>(length - end_len)));
  if (!killwords) {
    // Backs up to the last space, even when the cut already fell at the end of a word. For "one
    // two three four" with length 10, head is "one two" and the result is "one...". A head without
    // a space stays cut mid-word.
    auto sp = head.rfind(' ');
    if (sp != std::string::npos) head.resize(sp);
  }
  return head + end;
}

Value f_center(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  std::string s = in.str();
  std::int64_t w = a.integer(0, "width", 80);
  auto len = static_cast<std::int64_t>(py::length(s));
  // Also covers zero and negative widths, so from here on w is positive and marg is at least 1.
  if (w <= len) return same_kind(in, s);
  check_string_size(static_cast<std::uint64_t>(w));
  std::int64_t marg = w - len;
  // An odd margin leaves one spare space, which goes left only if the width is odd too. "ab" in
  // width 5 has margin 3 and gets 2 left, 1 right; "a" in width 4 also has margin 3 but gets 1
  // left, 2 right.
  std::int64_t left = marg / 2 + (marg & w & 1);
  return same_kind(in, std::string(left, ' ') + s + std::string(marg - left, ' '));
}

Value f_indent(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  // The width may be a number of spaces or a string used as the indent itself, so it is fetched
  // untyped first.
  Value width = a.value(0, "width", Value(4));
  bool first = a.flag(1, "first", false);
  bool blank = a.flag(2, "blank", false);
  std::int64_t spaces = width.is_string() ? 0 : std::max<std::int64_t>(0, a.integer(0, "width", 4));
  check_string_size(static_cast<std::uint64_t>(spaces));
  std::string ind = width.is_string() ? width.as_string() : std::string(static_cast<std::size_t>(spaces), ' ');
  // The result takes on the kind of the input, so an unsafe indent must be escaped before it is
  // mixed into safe markup.
  if (in.is_safe() && !width.is_safe()) ind = py::escape(ind);
  // A trailing newline is added first, so a final empty line survives.
  std::string s = in.str() + "\n";
  auto lines = py::splitlines(s);
  // Upper bound checked before anything is built: the text plus one indent per line and one to
  // spare.
  check_string_size(s.size(), static_cast<std::uint64_t>(ind.size()) * (lines.size() + 1));
  std::string rv;
  // The first line is left bare in both branches. With width 2, "a\n\nb" becomes "a\n  \n  b" when
  // blank is set and "a\n\n  b" otherwise.
  if (blank) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + ind;
      rv += lines[i];
    }
  } else {
    rv = lines.empty() ? "" : std::string(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      rv += "\n";
      if (!lines[i].empty()) rv += ind;
      rv += lines[i];
    }
  }
  // Applied even if the first line is empty and blank is off.
  if (first) rv = ind + rv;
  return same_kind(in, std::move(rv));
}

// Counts the starts of runs of letters, digits, underscores and non-ASCII bytes. "don't" therefore
// counts as 2, while an accented letter in UTF-8 does not split its word.
Value f_wordcount(R&, const Value& in, Positional, Keywords) {
  std::string s = in.str();
  std::int64_t n = 0;
  bool in_word = false;
  for (unsigned char c : s) {
    bool w = std::isalnum(c) || c == '_' || c >= 0x80;
    if (w && !in_word) ++n;
    in_word = w;
  }
  return n;
}

// Decodes entities in a single pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and
// not "<". Anything it does not recognise is copied unchanged.
std::string unescape_html(std::string_view s) {
  static const std::pair<const char*, const char*> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"},
      {"nbsp", "\xC2\xA0"}, {"egrave", "\xC3\xA8"}, {"eacute", "\xC3\xA9"},
      {"agrave", "\xC3\xA0"}, {"igrave", "\xC3\xAC"}, {"ograve", "\xC3\xB2"},
      {"ugrave", "\xC3\xB9"}, {"Egrave", "\xC3\x88"}, {"Eacute", "\xC3\x89"},
      {"Agrave", "\xC3\x80"}, {"euro", "\xE2\x82\xAC"}, {"copy", "\xC2\xA9"},
      {"laquo", "\xC2\xAB"}, {"raquo", "\xC2\xBB"}, {"hellip", "\xE2\x80\xA6"},
      {"ndash", "\xE2\x80\x93"}, {"mdash", "\xE2\x80\x94"}, {"deg", "\xC2\xB0"}};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t semi = s.find(';', i);
    // The semicolon must be within 12 bytes of the ampersand, which limits an entity body to 11
    // characters; otherwise the ampersand is plain text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::string rep;
    if (!ent.empty() && ent[0] == '#') {
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      std::string digits(ent.substr(hex ? 2 : 1));
      // Digits are checked up front because strtoul would accept signs and leading blanks and
      // would stop quietly at the first bad character.
      bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
        return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
      });
      if (ok) {
        unsigned long cp = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
        std::string u;
        // Encodes the code point as UTF-8. "&#233;" is 0xE9, which takes the two-byte form: 0xC0 |
        // 3 gives C3 and 0x80 | 0x29 gives A9.
        if (cp < 0x80) u += static_cast<char>(cp);
        else if (cp < 0x800) { u += static_cast<char>(0xC0 | (cp >> 6)); u += static_cast<char>(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) { u += static_cast<char>(0xE0 | (cp >> 12)); u += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); u += static_cast<char>(0x80 | (cp & 0x3F)); }
        else { u += static_cast<char>(0xF0 | (cp >> 18)); u += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); u += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); u += static_cast<char>(0x80 | (cp & 0x3F)); }
        rep = u;
      }
    } else {
      for (const auto& [n, r] : named)
        if (ent == n) rep = r;
    }
    // An empty rep means no match. Only the ampersand is emitted, and the loop carries on with the
    // character after it.
    if (rep.empty()) {
      out += s[i];
      continue;
    }
    out += rep;
    // Moves to the semicolon; the loop increment then steps past it.
    i = semi;
  }
  return out;
}

// Removes comments, then tags, then collapses whitespace, and decodes entities last. That order
// matters: "&lt;b&gt;" ends up as the visible text "<b>" and is not stripped as a tag.
Value f_striptags(R&, const Value& in, Positional, Keywords) {
  std::string s = in.str();
  // Comments first, so that a tag inside one cannot end it early.
  for (std::size_t a; (a = s.find("<!--")) != std::string::npos;) {
    // Searching from the start of the opener lets the dashes overlap, so "<!-->" counts as a
    // complete comment. An unterminated one ends the loop and is left to the tag pass.
    std::size_t b = s.find("-->", a);
    if (b == std::string::npos) break;
    s.erase(a, b + 3 - a);
  }
  // Each search restarts at the beginning, so a tag formed by joining the text around a removed
  // one is found too.
  for (std::size_t a; (a = s.find('<')) != std::string::npos;) {
    std::size_t b = s.find('>', a);
    if (b == std::string::npos) break;
    s.erase(a, b + 1 - a);
  }
  std::string collapsed;
  for (const auto& w : py::split(s, "", true, -1)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += w;
  }
  return unescape_html(collapsed);
}

// Percent-encodes byte by byte, so a multi-byte character yields one escape per byte. "a b/c"
// becomes "a%20b/c" in path form and "a+b%2Fc" with for_qs; a literal plus is always escaped and
// cannot be mistaken for a space.
std::string url_quote(const std::string& s, bool for_qs) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || (!for_qs && c == '/')) {
      out += static_cast<char>(c);
    } else if (for_qs && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Value f_urlencode(R&, const Value& in, Positional, Keywords) {
  // Scalars are quoted as a path, keeping slashes. Maps and lists of pairs become a query string,
  // so {"q": "a b"} gives "q=a+b".
  if (in.is_string() || (!in.is_list() && !in.is_map())) return url_quote(in.str(), false);
  std::string out;
  auto pair = [&](const Value& k, const Value& v) {
    if (!out.empty()) out += '&';
    out += url_quote(k.str(), true) + "=" + url_quote(v.str(), true);
  };
  if (in.is_map()) {
    for (const auto& [k, v] : in.as_map()) pair(Value(k), v);
  } else {
    for (const auto& item : in.as_list()) {
      Seq s = to_seq(item);
      if (s.list().size() != 2) throw TemplateError("urlencode expects pairs");
      pair(s.list()[0], s.list()[1]);
    }
  }
  return out;
}

void json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Emits exactly four hex digits, so callers must pass a value below 0x10000.
  auto u4 = [&](unsigned v) {
    out += "\\u";
    out += hex[(v >> 12) & 15];
    out += hex[(v >> 8) & 15];
    out += hex[(v >> 4) & 15];
    out += hex[v & 15];
  };
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The lead byte's high bits give the sequence length. A byte that fits no pattern gets
      // length 1 and is escaped by its own value.
      int n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : n == 4 ? (c & 0x07) : c;
      // The bound on i + k keeps a sequence cut off by the end of the string from reading past it.
      for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n;
      if (cp >= 0x10000) {
        // Code points beyond 16 bits need a surrogate pair. For 0x1F600 the remainder is 0xF600,
        // giving D800 + 3D = D83D and DC00 + 200 = DE00.
        cp -= 0x10000;
        u4(0xD800 + (cp >> 10));
        u4(0xDC00 + (cp & 0x3FF));
      } else {
        u4(cp);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // HTML-safe: these never appear literally inside a <script>.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default:
        if (c < 0x20) u4(c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// json.dumps(sort_keys=True), as Jinja's tojson policy asks.
void json_dump(std::string& out, const Value& v, int indent, int level) {
  // Call only with indent >= 0, since a negative value would turn into a huge unsigned count. The
  // size is checked before the padding is appended.
  auto newline = [&](int lvl) {
    check_string_size(out.size(), static_cast<std::uint64_t>(indent) * static_cast<std::uint64_t>(lvl) + 1);
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(lvl), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Float: {
      double d = v.as_float();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
      else py::append_float(out, d);
      return;
    }
    case Value::Kind::String: json_string(out, v.as_string()); return;
    case Value::Kind::List: {
      const List& l = v.as_list();
      if (l.empty()) { out += "[]"; return; }
      out += '[';
      for (std::size_t i = 0; i < l.size(); ++i) {
        // A negative indent means one line with ", " between items; zero still breaks lines but
        // adds no padding.
        if (i) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) newline(level + 1);
        json_dump(out, l[i], indent, level + 1);
        check_string_size(out.size());
      }
      if (indent >= 0) newline(level);
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      const Map& m = v.as_map();
      if (m.empty()) { out += "{}"; return; }
      // Sorts pointers, so entries are not copied and the map keeps its own order.
      std::vector<const Map::Entry*> es;
      for (const auto& e : m) es.push_back(&e);
      std::sort(es.begin(), es.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (std::size_t i = 0; i < es.size(); ++i) {
        if (i) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) newline(level + 1);
        json_string(out, es[i]->first);
        out += ": ";
        json_dump(out, es[i]->second, indent, level + 1);
        // Checked after each entry, so large nested data is stopped while the output grows, not
        // once it is complete.
        check_string_size(out.size());
      }
      if (indent >= 0) newline(level);
      out += '}';
      return;
    }
    case Value::Kind::Object: {
      Value inner = v.as_object().to_value();
      // An object that converts to another object is written as its string form, which avoids
      // recursing without end.
      if (inner.is_object()) json_string(out, inner.str());
      else json_dump(out, inner, indent, level);
      return;
    }
    case Value::Kind::Undefined: undefined_error(v);
    case Value::Kind::Callable: throw TemplateError("Object of type function is not JSON serializable");
  }
}

Value f_tojson(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  const Value* ind = a.get(0, "indent");
  // A missing or None indent becomes -1, the one-line form.
  std::int64_t wanted = ind && !ind->is_none() ? a.integer(0, "indent", 0) : -1;
  // Clamped to zero because -1 would look enormous as unsigned; the check comes before the
  // narrowing to int.
  check_string_size(static_cast<std::uint64_t>(std::max<std::int64_t>(wanted, 0)));
  int indent = static_cast<int>(wanted);
  std::string out;
  json_dump(out, in, indent, 0);
  // The safe mark relies on json_string escaping <, >, & and the single quote, so the two must
  // change together.
  return Value::safe(std::move(out));
}

Value f_filesizeformat(R&, const Value& in, Positional p, Keywords k) {
  Args a{p, k};
  bool binary = a.flag(0, "binary", false);
  // strtod reads a leading number and yields 0 if there is none, so a non-numeric string formats
  // as "0 Bytes".
  double bytes = in.is_string() ? std::strtod(in.as_string().c_str(), nullptr) : in.to_double();
  double base = binary ? 1024 : 1000;
  static const char* dec[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* bin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return std::string("1 Byte");
  // Negative sizes also stop here, whatever their magnitude, and fractions are dropped.
  if (bytes < base) return std::to_string(static_cast<std::int64_t>(bytes)) + " Bytes";
  for (int i = 0; i < 8; ++i) {
    // unit is one step above the label's own size, hence the extra base in the numerator. For
    // 1500000 in decimal, i = 1 gives 1000 * 1500000 / 1e9 = "1.5 MB".
    double unit = std::pow(base, i + 2);
    // The last label takes everything larger, so the loop always returns by i = 7.
    if (bytes < unit || i == 7) {
      Value v(base * bytes / unit);
      return py::percent_format("%.1f", Positional(&v, 1), nullptr) + " " + (binary ? bin[i] : dec[i]);
    }
  }
  return Value();
}

}  // namespace

void register_text_filters(std::unordered_map<std::string, FilterDef>& f) {
  // Assignment through operator[] replaces any filter already registered under the same name.
  auto add = [&](const char* name, BuiltinFilter fn) { f[name] = FilterDef{fn, {}}; };
  add("format", f_format);
  add("truncate", f_truncate);
  add("center", f_center);
  add("indent", f_indent);
  add("wordcount", f_wordcount);
  add("striptags", f_striptags);
  add("urlencode", f_urlencode);
  add("tojson", f_tojson);
  add("filesizeformat", f_filesizeformat);
}

}  // namespace platform::jinja::builtin
