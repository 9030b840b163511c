// The built-in methods of str, dict and list, and their bound form for
// attribute access.
#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"
#include "platform/jinja/runtime.h"

namespace platform::jinja {

namespace {

bool is_dict_method(std::string_view n) {
  return n == "items" || n == "keys" || n == "values" || n == "get" || n == "copy";
}

bool is_str_method(std::string_view n) {
  static const std::string_view names[] = {
      "upper", "lower", "strip", "lstrip", "rstrip", "startswith", "endswith", "split",
      "rsplit", "replace", "format", "title", "capitalize", "join", "count", "find",
      "rfind", "isdigit", "isalpha", "isalnum", "isspace", "islower", "isupper",
      "splitlines", "center", "ljust", "rjust", "zfill"};
  for (auto x : names)
    if (x == n) return true;
  return false;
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

bool string_method(const Value& obj, std::string_view n, Positional a, Keywords k, Value& out) {
  const std::string& s = obj.as_string();
  Value none;
  auto wrap = [&](std::string r) {
    out = obj.is_safe() ? Value::safe(std::move(r)) : Value(std::move(r));
    return true;
  };
  auto str_arg = [&](std::size_t i, std::string_view name) {
    Value v = arg_or(a, k, i, name, none);
    return v.is_none() ? std::string() : v.str();
  };
  if (n == "upper") return wrap(py::upper(s));
  if (n == "lower") return wrap(py::lower(s));
  if (n == "title") return wrap(py::title(s));
  if (n == "capitalize") return wrap(py::capitalize(s));
  if (n == "strip") return wrap(py::strip(s, str_arg(0, "chars"), true, true));
  if (n == "lstrip") return wrap(py::strip(s, str_arg(0, "chars"), true, false));
  if (n == "rstrip") return wrap(py::strip(s, str_arg(0, "chars"), false, true));
  if (n == "startswith" || n == "endswith") {
    if (a.empty()) throw TemplateError(std::string(n) + "() takes at least 1 argument");
    out = matches_affix(s, a[0], n == "startswith");
    return true;
  }
  if (n == "split" || n == "rsplit") {
    Value sep = arg_or(a, k, 0, "sep", none);
    Value max = arg_or(a, k, 1, "maxsplit", Value(-1));
    bool ws = sep.is_none();
    List l;
    if (n == "rsplit" && max.as_int() >= 0) {
      // rsplit with a limit: split fully, then rejoin the leftmost pieces.
      auto parts = py::split(s, ws ? "" : sep.str(), ws, -1);
      std::size_t keep = std::min<std::size_t>(parts.size(), max.as_int() + 1);
      std::string head;
      std::size_t first = parts.size() - keep + 1;
      for (std::size_t i = 0; i < first && i < parts.size(); ++i) {
        if (i) head += ws ? " " : sep.str();
        head += parts[i];
      }
      if (keep) l.push_back(head);
      for (std::size_t i = first; i < parts.size(); ++i) l.push_back(parts[i]);
    } else {
      for (auto& p : py::split(s, ws ? "" : sep.str(), ws, max.as_int())) l.push_back(std::move(p));
    }
    out = Value(std::move(l));
    return true;
  }
  if (n == "replace") {
    if (a.size() < 2) throw TemplateError("replace() takes at least 2 arguments");
    std::string old = a[0].str(), repl = a[1].str();
    if (obj.is_safe()) {
      if (!a[0].is_safe()) old = py::escape(old);
      if (!a[1].is_safe()) repl = py::escape(repl);
    }
    long count = a.size() > 2 ? static_cast<long>(as_index(a[2], "count")) : -1;
    return wrap(py::replace(s, old, repl, count));
  }
  if (n == "format") {
    if (!obj.is_safe()) {
      out = py::str_format(s, a, k);
      return true;
    }
    List ea;
    for (const auto& v : a) ea.push_back(v.is_safe() ? v : Value(py::escape(v.str())));
    std::vector<Kwarg> ek;
    for (const auto& x : k) ek.push_back({x.name, x.value.is_safe() ? x.value : Value(py::escape(x.value.str()))});
    return wrap(py::str_format(s, ea, ek));
  }
  if (n == "join") {
    if (a.empty()) throw TemplateError("join() takes exactly one argument");
    Seq seq = to_seq(a[0]);
    std::string r;
    bool first = true;
    for (const auto& v : seq.list()) {
      if (!v.is_string()) throw TemplateError("sequence item: expected str instance, " + type_name(v) + " found");
      if (!first) r += s;
      first = false;
      r += v.as_string();
      check_string_size(r.size());
    }
    return wrap(std::move(r));
  }
  if (n == "count" || n == "find" || n == "rfind") {
    if (a.empty()) throw TemplateError(std::string(n) + "() takes at least 1 argument");
    std::string sub = a[0].str();
    if (n == "count") {
      if (sub.empty()) {
        out = static_cast<std::int64_t>(py::length(s) + 1);
        return true;
      }
      std::int64_t c = 0;
      for (std::size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++c;
      out = c;
      return true;
    }
    std::size_t p = n == "find" ? s.find(sub) : s.rfind(sub);
    out = p == std::string::npos ? std::int64_t(-1) : static_cast<std::int64_t>(py::length(s.substr(0, p)));
    return true;
  }
  if (n == "isdigit") { out = all_chars(s, [](unsigned char c) { return c >= '0' && c <= '9'; }); return true; }
  if (n == "isalpha") { out = all_chars(s, [](unsigned char c) { return std::isalpha(c) || c >= 0x80; }); return true; }
  if (n == "isalnum") { out = all_chars(s, [](unsigned char c) { return std::isalnum(c) || c >= 0x80; }); return true; }
  if (n == "isspace") { out = all_chars(s, [](unsigned char c) { return py::is_space(c); }); return true; }
  if (n == "islower" || n == "isupper") {
    bool cased = false, ok = true;
    for (unsigned char c : s) {
      if (std::islower(c)) { cased = true; if (n == "isupper") ok = false; }
      if (std::isupper(c)) { cased = true; if (n == "islower") ok = false; }
    }
    out = cased && ok;
    return true;
  }
  if (n == "splitlines") {
    List l;
    for (auto line : py::splitlines(s)) l.emplace_back(std::string(line));
    out = Value(std::move(l));
    return true;
  }
  if (n == "center" || n == "ljust" || n == "rjust" || n == "zfill") {
    if (a.empty()) throw TemplateError(std::string(n) + "() takes at least 1 argument");
    std::int64_t w = as_index(a[0], "width");
    std::string fill = n == "zfill" ? "0" : a.size() > 1 ? a[1].str() : " ";
    std::int64_t len = static_cast<std::int64_t>(py::length(s));
    if (w <= len) return wrap(s);
    check_string_size(s.size(), static_cast<std::uint64_t>(w - len) * fill.size());
    std::int64_t marg = w - len, left;
    if (n == "center") left = marg / 2 + (marg & w & 1);
    else if (n == "ljust") left = 0;
    else left = marg;
    std::string r, body = s;
    if (n == "zfill" && !s.empty() && (s[0] == '-' || s[0] == '+')) {
      r += s[0];
      body = s.substr(1);
    }
    for (std::int64_t i = 0; i < left; ++i) r += fill;
    r += body;
    for (std::int64_t i = 0; i < marg - left; ++i) r += fill;
    return wrap(std::move(r));
  }
  return false;
}

}  // namespace

Value bound_method(const Value& obj, std::string_view name) {
  bool known = obj.is_map() ? is_dict_method(name) : obj.is_string() && is_str_method(name);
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
