// Built-in tests (`x is ...`) and global functions.
#include "platform/jinja/builtins.h"
#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"

namespace platform::jinja {

namespace {

using R = Renderer;

// Supplies the checks behind "x is name" and the global functions range, dict and namespace. The
// tests share one signature, taking the renderer, the tested value and the arguments, so a table
// can map names to plain function pointers; those that need an argument fetch it through arg0,
// which throws if it is missing. Comparison, membership and divisibility are delegated to compare,
// contains and arith, and so keep the rules and errors of those functions. The two register
// functions at the end fill the tables.
const Value& arg0(Positional p, Keywords k, std::string_view name) {
  const Value* v = find_arg(p, k, 0, name);
  if (!v) throw TemplateError("test requires an argument '" + std::string(name) + "'");
  return *v;
}

bool t_defined(R&, const Value& v, Positional, Keywords) { return !v.is_undefined(); }
bool t_undefined(R&, const Value& v, Positional, Keywords) { return v.is_undefined(); }
bool t_none(R&, const Value& v, Positional, Keywords) { return v.is_none(); }
bool t_boolean(R&, const Value& v, Positional, Keywords) { return v.is_bool(); }
// Matches the bool itself and not truthiness, so 1 is not true and 0 is not false.
bool t_true(R&, const Value& v, Positional, Keywords) { return v.is_bool() && v.as_bool(); }
bool t_false(R&, const Value& v, Positional, Keywords) { return v.is_bool() && !v.as_bool(); }
bool t_integer(R&, const Value& v, Positional, Keywords) { return v.is_int(); }
bool t_float(R&, const Value& v, Positional, Keywords) { return v.is_float(); }
bool t_number(R&, const Value& v, Positional, Keywords) { return v.is_number(); }
bool t_string(R&, const Value& v, Positional, Keywords) { return v.is_string(); }
bool t_mapping(R&, const Value& v, Positional, Keywords) { return v.is_map(); }
bool t_callable(R&, const Value& v, Positional, Keywords) { return v.is_callable(); }
// Objects have no safe mark of their own and are asked through html_safe() instead.
bool t_escaped(R&, const Value& v, Positional, Keywords) {
  return v.is_safe() || (v.is_object() && v.as_object().html_safe());
}

// An object qualifies if it can report a length or list its items. Undefined values fail here
// although they pass the iterable test.
bool t_sequence(R&, const Value& v, Positional, Keywords) {
  if (v.is_string() || v.is_list() || v.is_map()) return true;
  return v.is_object() && (v.as_object().length() || v.as_object().items());
}

// Agrees with to_seq, which lets an undefined value be looped over as an empty sequence.
bool t_iterable(R&, const Value& v, Positional, Keywords) {
  if (v.is_string() || v.is_list() || v.is_map() || v.is_undefined()) return true;
  return v.is_object() && v.as_object().items().has_value();
}

bool t_even(R&, const Value& v, Positional, Keywords) {
  return arith(BinOp::Mod, v, Value(2)) == Value(0);
}
// Expects a remainder of exactly 1, so negative odd numbers depend on the modulo taking the
// divisor's sign: -3 has to give 1, not -1.
bool t_odd(R&, const Value& v, Positional, Keywords) {
  return arith(BinOp::Mod, v, Value(2)) == Value(1);
}
bool t_divisibleby(R&, const Value& v, Positional p, Keywords k) {
  return arith(BinOp::Mod, v, arg0(p, k, "num")) == Value(0);
}

bool t_eq(R&, const Value& v, Positional p, Keywords k) { return v == arg0(p, k, "other"); }
// Negates equality instead of using compare, so values of unrelated types are just unequal, where
// the ordering tests below would throw.
bool t_ne(R&, const Value& v, Positional p, Keywords k) { return !(v == arg0(p, k, "other")); }
bool t_lt(R&, const Value& v, Positional p, Keywords k) { return compare(v, arg0(p, k, "other")) < 0; }
bool t_le(R&, const Value& v, Positional p, Keywords k) { return compare(v, arg0(p, k, "other")) <= 0; }
bool t_gt(R&, const Value& v, Positional p, Keywords k) { return compare(v, arg0(p, k, "other")) > 0; }
bool t_ge(R&, const Value& v, Positional p, Keywords k) { return compare(v, arg0(p, k, "other")) >= 0; }
// The operands swap roles: the tested value is the item and the argument is the container.
bool t_in(R&, const Value& v, Positional p, Keywords k) { return contains(arg0(p, k, "seq"), v); }

// The second condition demands a letter that has case. "12" is unchanged by both conversions and
// so is neither lower nor upper.
bool t_lower(R&, const Value& v, Positional, Keywords) {
  std::string s = v.str();
  return py::lower(s) == s && py::upper(s) != s;
}
bool t_upper(R&, const Value& v, Positional, Keywords) {
  std::string s = v.str();
  return py::upper(s) == s && py::lower(s) != s;
}

// `is`: identity. Singletons and CPython's small integers are shared;
// containers and strings are the same object only when shared here.
bool t_sameas(R&, const Value& v, Positional p, Keywords k) {
  const Value& o = arg0(p, k, "other");
  // Differing kinds are never identical, so 1 is not the same as true. This also lets the cases
  // below read both values as one kind.
  if (v.kind() != o.kind()) return false;
  switch (v.kind()) {
    case Value::Kind::None:
    case Value::Kind::Undefined: return true;
    case Value::Kind::Bool: return v.as_bool() == o.as_bool();
    // Equal integers count as identical only from -5 to 256: 256 is the same as 256, but 257 is
    // not the same as 257.
    case Value::Kind::Int: return v.as_int() == o.as_int() && v.as_int() >= -5 && v.as_int() <= 256;
    case Value::Kind::Float: return false;
    default: return v.payload() == o.payload();
  }
}

// Tells whether a filter of that name is registered in the environment. count() is used so that
// the lookup does not insert an entry.
bool t_filter(R& r, const Value& v, Positional, Keywords) {
  return r.env().filters.count(v.str()) > 0;
}
bool t_test(R& r, const Value& v, Positional, Keywords) {
  return r.env().tests.count(v.str()) > 0;
}

std::int64_t int_arg(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool();
  throw TemplateError("'" + type_name(v) + "' object cannot be interpreted as an integer");
}

// Builds the whole list at once, unlike Python's lazy range, which is why the element count is
// worked out and limited before anything is allocated.
Value g_range(Positional p, Keywords) {
  std::int64_t start = 0, stop = 0, step = 1;
  if (p.size() == 1) {
    stop = int_arg(p[0]);
  } else if (p.size() == 2 || p.size() == 3) {
    start = int_arg(p[0]);
    stop = int_arg(p[1]);
    if (p.size() == 3) step = int_arg(p[2]);
  } else {
    throw TemplateError("range expected 1 to 3 arguments");
  }
  if (step == 0) throw TemplateError("range() arg 3 must not be zero");
  // Counted first: the differences of two 64-bit ints are exact as unsigned.
  auto u = [](std::int64_t x) { return static_cast<std::uint64_t>(x); };
  // Distance to cover in the direction of the step, or 0 when the step leads away from stop, which
  // gives an empty list.
  std::uint64_t span = step > 0 ? (stop > start ? u(stop) - u(start) : 0) : (start > stop ? u(start) - u(stop) : 0);
  // Negated as unsigned because the most negative 64-bit step has no positive signed counterpart.
  std::uint64_t stride = step > 0 ? u(step) : 0 - u(step);
  // Division rounded up, written so that it cannot overflow. For range(0, 10, 3) the span is 10
  // and the count is 9 / 3 + 1 = 4, giving 0, 3, 6, 9.
  std::uint64_t count = span == 0 ? 0 : (span - 1) / stride + 1;
  if (count > 1000000) throw TemplateError("range too big", ErrorKind::limit);
  check_list_size(count);
  List out;
  out.reserve(count);
  // Unsigned wraparound makes negative steps work: for range(5, 0, -2), adding the wrapped -2 to 5
  // yields 3. Each element is computed from start, so nothing is stepped past the last one.
  for (std::uint64_t k = 0; k < count; ++k) out.push_back(static_cast<std::int64_t>(u(start) + k * u(step)));
  return Value(std::move(out));
}

// Merges its sources in order, dicts or sequences of pairs, and then the keywords, so later
// entries replace earlier ones.
Value g_dict(Positional p, Keywords k) {
  Map m;
  for (const auto& a : p) {
    if (a.is_map()) {
      for (const auto& [key, v] : a.as_map()) m.set(key, v);
    } else {
      Seq pairs = to_seq(a);
      for (const auto& pair : pairs.list()) {
        // Borrows from pair when that is a list, so pairs has to stay alive during the loop. A
        // string of two characters also counts as a pair: "ab" maps "a" to "b".
        Seq s = to_seq(pair);
        if (s.list().size() != 2) throw TemplateError("dictionary update sequence element has wrong length");
        // Keys are stored as text, so 1 and "1" name the same entry.
        m.set(s.list()[0].str(), s.list()[1]);
      }
    }
  }
  for (const auto& kw : k) m.set(std::string(kw.name), kw.value);
  return Value(std::move(m));
}

}  // namespace

// Fills the table of tests, replacing entries already stored under these names. Aliases such as
// "eq", "equalto" and "==" point to one function.
void register_tests(std::unordered_map<std::string, TestDef>& t) {
  auto add = [&](const char* name, BuiltinTest fn) { t[name] = TestDef{fn, {}}; };
  add("defined", t_defined);
  add("undefined", t_undefined);
  add("none", t_none);
  add("boolean", t_boolean);
  add("true", t_true);
  add("false", t_false);
  add("integer", t_integer);
  add("float", t_float);
  add("number", t_number);
  add("string", t_string);
  add("mapping", t_mapping);
  add("sequence", t_sequence);
  add("iterable", t_iterable);
  add("callable", t_callable);
  add("escaped", t_escaped);
  add("even", t_even);
  add("odd", t_odd);
  add("divisibleby", t_divisibleby);
  add("equalto", t_eq);
  add("eq", t_eq);
  add("==", t_eq);
  add("ne", t_ne);
  add("!=", t_ne);
  add("lt", t_lt);
  add("lessthan", t_lt);
  add("<", t_lt);
  add("le", t_le);
  add("<=", t_le);
  add("gt", t_gt);
  add("greaterthan", t_gt);
  add(">", t_gt);
  add("ge", t_ge);
  add(">=", t_ge);
  add("in", t_in);
  add("lower", t_lower);
  add("upper", t_upper);
  add("sameas", t_sameas);
  add("filter", t_filter);
  add("test", t_test);
}

// Adds the callable globals to g. The lambda adapts make_namespace to the form the table takes.
void register_globals(Map& g) {
  g.set("range", Value::function(g_range));
  g.set("dict", Value::function(g_dict));
  g.set("namespace", Value::function([](Positional p, Keywords k) { return make_namespace(p, k); }));
}

}  // namespace platform::jinja
