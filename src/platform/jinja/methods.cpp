// The built-in methods of str, dict and list, and their bound form for
// attribute access.
#include <algorithm>
#include <array>

#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"
#include "platform/jinja/runtime.h"

namespace platform::jinja {

namespace {

// A name-to-function table of built-in methods: a sorted array, searched
// by halving, laid out at compile time.
template <class Fn>
struct Method {
  std::string_view name;
  Fn fn;
};

template <class Fn, std::size_t N>
constexpr bool sorted_by_name(const std::array<Method<Fn>, N>& t) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(t[i - 1].name < t[i].name)) return false;
  return true;
}

template <class Fn, std::size_t N>
const Fn* find_method(const std::array<Method<Fn>, N>& t, std::string_view name) {
  auto it = std::ranges::lower_bound(t, name, {}, &Method<Fn>::name);
  return it != t.end() && it->name == name ? &it->fn : nullptr;
}

bool is_dict_method(std::string_view n) {
  return n == "items" || n == "keys" || n == "values" || n == "get" || n == "copy";
}

class BoundMethod final : public Callable {
 public:
  BoundMethod(Value obj, std::string name) : obj_(std::move(obj)), name_(std::move(name)) {}
  Value call(Positional args, Keywords kwargs) const override {
    Value out;
    if (!call_method(obj_, name_, args, kwargs, out))
      throw TemplateError("'" + type_name(obj_) + "' has no method '" + name_ + "'");
    return out;
  }
  std::string name() const override { return name_; }
  std::size_t nesting() const override { return obj_.nesting() + 1; }

 private:
  Value obj_;
  std::string name_;
};

Value arg_or(Positional a, Keywords k, std::size_t i, std::string_view n, const Value& d) {
  const Value* v = find_arg(a, k, i, n);
  return v ? *v : d;
}

bool matches_affix(const std::string& s, const Value& affix, bool prefix) {
  auto one = [&](const std::string& a) {
    if (a.size() > s.size()) return false;
    return prefix ? s.compare(0, a.size(), a) == 0 : s.compare(s.size() - a.size(), a.size(), a) == 0;
  };
  if (affix.is_list()) {
    for (const auto& x : affix.as_list())
      if (one(x.str())) return true;
    return false;
  }
  if (!affix.is_string()) throw TemplateError("startswith/endswith first arg must be str or a tuple of str");
  return one(affix.as_string());
}

template <class Pred>
bool all_chars(const std::string& s, Pred p) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!p(c)) return false;
  return true;
}

// One call of a built-in str method.
struct StrCall {
  const Value& obj;
  const std::string& s;
  std::string_view name;
  Positional a;
  Keywords k;

  // The result keeps the receiver's safety: a method of Markup gives Markup.
  Value wrap(std::string r) const { return obj.is_safe() ? Value::safe(std::move(r)) : Value(std::move(r)); }
  std::string str_arg(std::size_t i, std::string_view n) const {
    Value v = arg_or(a, k, i, n, Value());
    return v.is_none() ? std::string() : v.str();
  }
  void need(std::size_t n, const char* what) const {
    if (a.size() < n) throw TemplateError(std::string(name) + "() takes " + what);
  }
};

using StrMethod = Value (*)(const StrCall&);

Value str_upper(const StrCall& c) { return c.wrap(py::upper(c.s)); }
Value str_lower(const StrCall& c) { return c.wrap(py::lower(c.s)); }
Value str_title(const StrCall& c) { return c.wrap(py::title(c.s)); }
Value str_capitalize(const StrCall& c) { return c.wrap(py::capitalize(c.s)); }
Value str_strip(const StrCall& c) { return c.wrap(py::strip(c.s, c.str_arg(0, "chars"), true, true)); }
Value str_lstrip(const StrCall& c) { return c.wrap(py::strip(c.s, c.str_arg(0, "chars"), true, false)); }
Value str_rstrip(const StrCall& c) { return c.wrap(py::strip(c.s, c.str_arg(0, "chars"), false, true)); }

Value str_affix(const StrCall& c, bool prefix) {
  c.need(1, "at least 1 argument");
  return matches_affix(c.s, c.a[0], prefix);
}
Value str_startswith(const StrCall& c) { return str_affix(c, true); }
Value str_endswith(const StrCall& c) { return str_affix(c, false); }

// split and rsplit: no separator means runs of whitespace.
std::int64_t split_max(const StrCall& c) { return arg_or(c.a, c.k, 1, "maxsplit", Value(-1)).as_int(); }
bool split_on_space(const StrCall& c) { return arg_or(c.a, c.k, 0, "sep", Value()).is_none(); }

Value str_split(const StrCall& c) {
  List l;
  for (auto& p : py::split(c.s, c.str_arg(0, "sep"), split_on_space(c), split_max(c))) l.push_back(std::move(p));
  return Value(std::move(l));
}

Value str_rsplit(const StrCall& c) {
  std::int64_t max = split_max(c);
  if (max < 0) return str_split(c);
  // With a limit: split fully, then rejoin the leftmost pieces.
  bool ws = split_on_space(c);
  std::string sep = c.str_arg(0, "sep");
  auto parts = py::split(c.s, sep, ws, -1);
  std::size_t keep = std::min<std::size_t>(parts.size(), max + 1);
  std::string head;
  std::size_t first = parts.size() - keep + 1;
  for (std::size_t i = 0; i < first && i < parts.size(); ++i) {
    if (i) head += ws ? " " : sep;
    head += parts[i];
  }
  List l;
  if (keep) l.push_back(head);
  for (std::size_t i = first; i < parts.size(); ++i) l.push_back(parts[i]);
  return Value(std::move(l));
}

Value str_replace(const StrCall& c) {
  c.need(2, "at least 2 arguments");
  std::string old = c.a[0].str(), repl = c.a[1].str();
  if (c.obj.is_safe()) {
    if (!c.a[0].is_safe()) old = py::escape(old);
    if (!c.a[1].is_safe()) repl = py::escape(repl);
  }
  long count = c.a.size() > 2 ? static_cast<long>(as_index(c.a[2], "count")) : -1;
  return c.wrap(py::replace(c.s, old, repl, count));
}

Value str_format(const StrCall& c) {
  if (!c.obj.is_safe()) return py::str_format(c.s, c.a, c.k);
  // Markup.format escapes the plain arguments.
  auto escaped = [](const Value& v) { return v.is_safe() ? v : Value(py::escape(v.str())); };
  List ea;
  for (const auto& v : c.a) ea.push_back(escaped(v));
  std::vector<Kwarg> ek;
  for (const auto& x : c.k) ek.push_back({x.name, escaped(x.value)});
  return c.wrap(py::str_format(c.s, ea, ek));
}

Value str_join(const StrCall& c) {
  c.need(1, "exactly one argument");
  Seq seq = to_seq(c.a[0]);
  std::string r;
  bool first = true;
  for (const auto& v : seq.list()) {
    if (!v.is_string()) throw TemplateError("sequence item: expected str instance, " + type_name(v) + " found");
    if (!first) r += c.s;
    first = false;
    r += v.as_string();
    check_string_size(r.size());
  }
  return c.wrap(std::move(r));
}

Value str_count(const StrCall& c) {
  c.need(1, "at least 1 argument");
  std::string sub = c.a[0].str();
  if (sub.empty()) return static_cast<std::int64_t>(py::length(c.s) + 1);
  std::int64_t n = 0;
  for (std::size_t p = c.s.find(sub); p != std::string::npos; p = c.s.find(sub, p + sub.size())) ++n;
  return n;
}

// find and rfind count in characters, not bytes.
Value str_position(const StrCall& c, bool last) {
  c.need(1, "at least 1 argument");
  std::string sub = c.a[0].str();
  std::size_t p = last ? c.s.rfind(sub) : c.s.find(sub);
  return p == std::string::npos ? std::int64_t(-1) : static_cast<std::int64_t>(py::length(c.s.substr(0, p)));
}
Value str_find(const StrCall& c) { return str_position(c, false); }
Value str_rfind(const StrCall& c) { return str_position(c, true); }

Value str_isdigit(const StrCall& c) {
  return all_chars(c.s, [](unsigned char x) { return x >= '0' && x <= '9'; });
}
Value str_isalpha(const StrCall& c) {
  return all_chars(c.s, [](unsigned char x) { return std::isalpha(x) || x >= 0x80; });
}
Value str_isalnum(const StrCall& c) {
  return all_chars(c.s, [](unsigned char x) { return std::isalnum(x) || x >= 0x80; });
}
Value str_isspace(const StrCall& c) {
  return all_chars(c.s, [](unsigned char x) { return py::is_space(x); });
}

// islower and isupper: at least one cased letter, none of the other case.
Value str_cased(const StrCall& c, bool upper) {
  bool cased = false, ok = true;
  for (unsigned char x : c.s) {
    if (std::islower(x)) {
      cased = true;
      if (upper) ok = false;
    }
    if (std::isupper(x)) {
      cased = true;
      if (!upper) ok = false;
    }
  }
  return cased && ok;
}
Value str_islower(const StrCall& c) { return str_cased(c, false); }
Value str_isupper(const StrCall& c) { return str_cased(c, true); }

Value str_splitlines(const StrCall& c) {
  List l;
  for (auto line : py::splitlines(c.s)) l.emplace_back(std::string(line));
  return Value(std::move(l));
}

enum class Justify {
  center,
  left,
  right,
  zeros
};

Value str_justify(const StrCall& c, Justify how) {
  c.need(1, "at least 1 argument");
  std::int64_t w = as_index(c.a[0], "width");
  std::string fill = how == Justify::zeros ? "0" : c.a.size() > 1 ? c.a[1].str() : " ";
  std::int64_t len = static_cast<std::int64_t>(py::length(c.s));
  if (w <= len) return c.wrap(c.s);
  check_string_size(c.s.size(), static_cast<std::uint64_t>(w - len) * fill.size());
  std::int64_t marg = w - len;
  std::int64_t left = how == Justify::center ? marg / 2 + (marg & w & 1) : how == Justify::left ? 0 : marg;
  std::string r, body = c.s;
  if (how == Justify::zeros && !c.s.empty() && (c.s[0] == '-' || c.s[0] == '+')) {
    r += c.s[0];
    body = c.s.substr(1);
  }
  for (std::int64_t i = 0; i < left; ++i) r += fill;
  r += body;
  for (std::int64_t i = 0; i < marg - left; ++i) r += fill;
  return c.wrap(std::move(r));
}
Value str_center(const StrCall& c) { return str_justify(c, Justify::center); }
Value str_ljust(const StrCall& c) { return str_justify(c, Justify::left); }
Value str_rjust(const StrCall& c) { return str_justify(c, Justify::right); }
Value str_zfill(const StrCall& c) { return str_justify(c, Justify::zeros); }

// Sorted by name, for the binary search in `find_method`.
constexpr std::array<Method<StrMethod>, 28> kStrMethods{{
    {"capitalize", str_capitalize},
    {"center", str_center},
    {"count", str_count},
    {"endswith", str_endswith},
    {"find", str_find},
    {"format", str_format},
    {"isalnum", str_isalnum},
    {"isalpha", str_isalpha},
    {"isdigit", str_isdigit},
    {"islower", str_islower},
    {"isspace", str_isspace},
    {"isupper", str_isupper},
    {"join", str_join},
    {"ljust", str_ljust},
    {"lower", str_lower},
    {"lstrip", str_lstrip},
    {"replace", str_replace},
    {"rfind", str_rfind},
    {"rjust", str_rjust},
    {"rsplit", str_rsplit},
    {"rstrip", str_rstrip},
    {"split", str_split},
    {"splitlines", str_splitlines},
    {"startswith", str_startswith},
    {"strip", str_strip},
    {"title", str_title},
    {"upper", str_upper},
    {"zfill", str_zfill},
}};
static_assert(sorted_by_name(kStrMethods));

bool string_method(const Value& obj, std::string_view n, Positional a, Keywords k, Value& out) {
  const StrMethod* m = find_method(kStrMethods, n);
  if (!m) return false;
  out = (*m)(StrCall{obj, obj.as_string(), n, a, k});
  return true;
}

}  // namespace

Value bound_method(const Value& obj, std::string_view name) {
  bool known = obj.is_map() ? is_dict_method(name) : obj.is_string() && find_method(kStrMethods, name);
  if (!known) return Value::undefined(std::string(name));
  return Value(std::shared_ptr<const Callable>(std::make_shared<BoundMethod>(obj, std::string(name))));
}

bool call_method(const Value& obj, std::string_view name, Positional a, Keywords k, Value& out) {
  switch (obj.kind()) {
    case Value::Kind::Undefined: undefined_error(obj);
    case Value::Kind::Map: {
      const Map& m = obj.as_map();
      if (const Value* f = m.find(name); f && f->is_callable()) {
        out = f->as_callable().call(a, k);
        return true;
      }
      if (name == "items") {
        List l;
        l.reserve(m.size());
        for (const auto& [key, v] : m) l.push_back(Value::tuple({Value(key), v}));
        out = Value(std::move(l));
        return true;
      }
      if (name == "keys" || name == "values") {
        List l;
        l.reserve(m.size());
        for (const auto& [key, v] : m) l.push_back(name == "keys" ? Value(key) : v);
        out = Value(std::move(l));
        return true;
      }
      if (name == "get") {
        if (a.empty()) throw TemplateError("get expected at least 1 argument");
        const Value* v = a[0].is_string() ? m.find(a[0].as_string()) : nullptr;
        out = v ? *v : a.size() > 1 ? a[1] : Value();
        return true;
      }
      if (name == "copy") {
        out = obj;
        return true;
      }
      return false;
    }
    case Value::Kind::String: return string_method(obj, name, a, k, out);
    case Value::Kind::List:
      if (name == "index" || name == "count") {
        if (a.empty()) throw TemplateError(std::string(name) + "() takes exactly one argument");
        const List& l = obj.as_list();
        std::int64_t c = 0;
        for (std::size_t i = 0; i < l.size(); ++i) {
          if (!(l[i] == a[0])) continue;
          if (name == "index") {
            out = static_cast<std::int64_t>(i);
            return true;
          }
          ++c;
        }
        if (name == "index") throw TemplateError(a[0].repr() + " is not in list");
        out = c;
        return true;
      }
      return false;
    case Value::Kind::Object: out = obj.as_object().call_method(name, a, k); return true;
    default: return false;
  }
}

}  // namespace platform::jinja
