// The built-in methods of str, dict and list, and their bound form for
// attribute access.
#include "platform/jinja/dispatch.h"
#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"
#include "platform/jinja/runtime.h"

namespace platform::jinja {

namespace {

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

// One call of a built-in method on a string, a map or a list.
template <class Self>
struct Call {
  const Value& obj;  // the receiver: its safety, or itself for copy()
  const Self& self;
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

template <class Self>
using MethodFn = Value (*)(const Call<Self>&);
using StrCall = Call<std::string>;

Value str_upper(const StrCall& c) { return c.wrap(py::upper(c.self)); }
Value str_lower(const StrCall& c) { return c.wrap(py::lower(c.self)); }
Value str_title(const StrCall& c) { return c.wrap(py::title(c.self)); }
Value str_capitalize(const StrCall& c) { return c.wrap(py::capitalize(c.self)); }
Value str_strip(const StrCall& c) { return c.wrap(py::strip(c.self, c.str_arg(0, "chars"), true, true)); }
Value str_lstrip(const StrCall& c) { return c.wrap(py::strip(c.self, c.str_arg(0, "chars"), true, false)); }
Value str_rstrip(const StrCall& c) { return c.wrap(py::strip(c.self, c.str_arg(0, "chars"), false, true)); }

Value str_affix(const StrCall& c, bool prefix) {
  c.need(1, "at least 1 argument");
  return matches_affix(c.self, c.a[0], prefix);
}
Value str_startswith(const StrCall& c) { return str_affix(c, true); }
Value str_endswith(const StrCall& c) { return str_affix(c, false); }

// split and rsplit: no separator means runs of whitespace.
std::int64_t split_max(const StrCall& c) { return arg_or(c.a, c.k, 1, "maxsplit", Value(-1)).as_int(); }
bool split_on_space(const StrCall& c) { return arg_or(c.a, c.k, 0, "sep", Value()).is_none(); }

Value str_split(const StrCall& c) {
  List l;
  for (auto& p : py::split(c.self, c.str_arg(0, "sep"), split_on_space(c), split_max(c))) l.push_back(std::move(p));
  return Value(std::move(l));
}

Value str_rsplit(const StrCall& c) {
  std::int64_t max = split_max(c);
  if (max < 0) return str_split(c);
  // With a limit: split fully, then rejoin the leftmost pieces.
  bool ws = split_on_space(c);
  std::string sep = c.str_arg(0, "sep");
  auto parts = py::split(c.self, sep, ws, -1);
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
  return c.wrap(py::replace(c.self, old, repl, count));
}

Value str_format(const StrCall& c) {
  if (!c.obj.is_safe()) return py::str_format(c.self, c.a, c.k);
  // Markup.format escapes the plain arguments.
  auto escaped = [](const Value& v) { return v.is_safe() ? v : Value(py::escape(v.str())); };
  List ea;
  for (const auto& v : c.a) ea.push_back(escaped(v));
  std::vector<Kwarg> ek;
  for (const auto& x : c.k) ek.push_back({x.name, escaped(x.value)});
  return c.wrap(py::str_format(c.self, ea, ek));
}

Value str_join(const StrCall& c) {
  c.need(1, "exactly one argument");
  Seq seq = to_seq(c.a[0]);
  std::string r;
  bool first = true;
  for (const auto& v : seq.list()) {
    if (!v.is_string()) throw TemplateError("sequence item: expected str instance, " + type_name(v) + " found");
    if (!first) r += c.self;
    first = false;
    // Markup's join escapes the plain items, as its format does.
    if (c.obj.is_safe() && !v.is_safe()) py::append_escaped(r, v.as_string());
    else r += v.as_string();
    check_string_size(r.size());
  }
  return c.wrap(std::move(r));
}

Value str_count(const StrCall& c) {
  c.need(1, "at least 1 argument");
  std::string sub = c.a[0].str();
  if (sub.empty()) return static_cast<std::int64_t>(py::length(c.self) + 1);
  std::int64_t n = 0;
  for (std::size_t p = c.self.find(sub); p != std::string::npos; p = c.self.find(sub, p + sub.size())) ++n;
  return n;
}

// find and rfind count in characters, not bytes.
Value str_position(const StrCall& c, bool last) {
  c.need(1, "at least 1 argument");
  std::string sub = c.a[0].str();
  std::size_t p = last ? c.self.rfind(sub) : c.self.find(sub);
  return p == std::string::npos ? std::int64_t(-1) : static_cast<std::int64_t>(py::length(c.self.substr(0, p)));
}
Value str_find(const StrCall& c) { return str_position(c, false); }
Value str_rfind(const StrCall& c) { return str_position(c, true); }

Value str_isdigit(const StrCall& c) {
  return all_chars(c.self, [](unsigned char x) { return x >= '0' && x <= '9'; });
}
Value str_isalpha(const StrCall& c) {
  return all_chars(c.self, [](unsigned char x) { return std::isalpha(x) || x >= 0x80; });
}
Value str_isalnum(const StrCall& c) {
  return all_chars(c.self, [](unsigned char x) { return std::isalnum(x) || x >= 0x80; });
}
Value str_isspace(const StrCall& c) {
  return all_chars(c.self, [](unsigned char x) { return py::is_space(x); });
}

// islower and isupper: at least one cased letter, none of the other case.
Value str_cased(const StrCall& c, bool upper) {
  bool cased = false, ok = true;
  for (unsigned char x : c.self) {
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
  for (auto line : py::splitlines(c.self)) l.emplace_back(std::string(line));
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
  std::int64_t len = static_cast<std::int64_t>(py::length(c.self));
  if (w <= len) return c.wrap(c.self);
  check_string_size(c.self.size(), static_cast<std::uint64_t>(w - len) * fill.size());
  std::int64_t marg = w - len;
  std::int64_t left = how == Justify::center ? marg / 2 + (marg & w & 1) : how == Justify::left ? 0 : marg;
  std::string r, body = c.self;
  if (how == Justify::zeros && !c.self.empty() && (c.self[0] == '-' || c.self[0] == '+')) {
    r += c.self[0];
    body = c.self.substr(1);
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

// Sorted by name, for the binary search in `find_named`.
constexpr std::array<Named<MethodFn<std::string>>, 28> kStrMethods{{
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

using DictCall = Call<Map>;

Value dict_items(const DictCall& c) {
  List l;
  l.reserve(c.self.size());
  for (const auto& [key, v] : c.self) l.push_back(Value::tuple({Value(key), v}));
  return Value(std::move(l));
}

Value dict_keys(const DictCall& c) {
  List l;
  l.reserve(c.self.size());
  for (const auto& e : c.self) l.push_back(Value(e.first));
  return Value(std::move(l));
}

Value dict_values(const DictCall& c) {
  List l;
  l.reserve(c.self.size());
  for (const auto& e : c.self) l.push_back(e.second);
  return Value(std::move(l));
}

Value dict_get(const DictCall& c) {
  if (c.a.empty()) throw TemplateError("get expected at least 1 argument");
  const Value* v = c.a[0].is_string() ? c.self.find(c.a[0].as_string()) : nullptr;
  return v ? *v : c.a.size() > 1 ? c.a[1] : Value();
}

Value dict_copy(const DictCall& c) { return c.obj; }

constexpr std::array<Named<MethodFn<Map>>, 5> kDictMethods{{
    {"copy", dict_copy},
    {"get", dict_get},
    {"items", dict_items},
    {"keys", dict_keys},
    {"values", dict_values},
}};
static_assert(sorted_by_name(kDictMethods));

// index and count compare with ==, as Python does.
Value list_index(const Call<List>& c) {
  c.need(1, "exactly one argument");
  for (std::size_t i = 0; i < c.self.size(); ++i)
    if (c.self[i] == c.a[0]) return static_cast<std::int64_t>(i);
  throw TemplateError(c.a[0].repr() + " is not in list");
}

Value list_count(const Call<List>& c) {
  c.need(1, "exactly one argument");
  std::int64_t n = 0;
  for (const auto& x : c.self)
    if (x == c.a[0]) ++n;
  return n;
}

constexpr std::array<Named<MethodFn<List>>, 2> kListMethods{{
    {"count", list_count},
    {"index", list_index},
}};
static_assert(sorted_by_name(kListMethods));

template <class Self, std::size_t N>
bool call_builtin(const std::array<Named<MethodFn<Self>>, N>& table, const Value& obj, const Self& self,
                  std::string_view name, Positional a, Keywords k, Value& out) {
  const MethodFn<Self>* fn = find_named(table, name);
  if (!fn) return false;
  out = (*fn)(Call<Self>{obj, self, name, a, k});
  return true;
}

}  // namespace

Value bound_method(const Value& obj, std::string_view name) {
  bool known = obj.is_map() ? find_named(kDictMethods, name) != nullptr
                            : obj.is_string() && find_named(kStrMethods, name) != nullptr;
  if (!known) return Value::undefined(std::string(name));
  return Value(std::shared_ptr<const Callable>(std::make_shared<BoundMethod>(obj, std::string(name))));
}

bool call_method(const Value& obj, std::string_view name, Positional a, Keywords k, Value& out) {
  switch (obj.kind()) {
    case Value::Kind::Undefined: undefined_error(obj);
    case Value::Kind::Map:
      // A function stored under the name comes before the built-in.
      if (const Value* f = obj.as_map().find(name); f && f->is_callable()) {
        out = f->as_callable().call(a, k);
        return true;
      }
      return call_builtin(kDictMethods, obj, obj.as_map(), name, a, k, out);
    case Value::Kind::String: return call_builtin(kStrMethods, obj, obj.as_string(), name, a, k, out);
    case Value::Kind::List: return call_builtin(kListMethods, obj, obj.as_list(), name, a, k, out);
    case Value::Kind::Object: out = obj.as_object().call_method(name, a, k); return true;
    default: return false;
  }
}

}  // namespace platform::jinja
