// Python semantics of values: iteration, ordering, membership, attribute
// and item access, slicing and arithmetic.
#include <cmath>

#include "platform/jinja/dispatch.h"
#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"
#include "platform/jinja/runtime.h"

namespace platform::jinja {

// Holds attributes that templates can change after creation. Value hands out its objects as const,
// so the fields are mutable and set() is const. Value copies share one object, so a change made
// through one copy shows in the others, and a namespace can even come to hold itself, a cycle that
// NamespaceArena has to break.
class NamespaceObject final : public Object {
 public:
  mutable Map attrs;
  // Starts at 1 because a namespace counts as one container level even when empty. It only grows:
  // replacing a deep value with a scalar does not lower it.
  mutable std::size_t depth = 1;
  Value get_attr(std::string_view n) const override { return attrs.get(n); }
  std::size_t nesting() const override { return depth; }
  void set(std::string key, Value v) const {
    // The limit is tested before anything is written, so a refused value leaves depth and attrs as
    // they were. A value of nesting 255 gives 256 and is accepted; one of nesting 256 gives 257
    // and throws.
    std::size_t d = std::max(depth, v.nesting() + 1);
    if (d > Value::kMaxNesting) throw TemplateError("value nested too deeply", ErrorKind::limit);
    depth = d;
    attrs.set(std::move(key), std::move(v));
  }
  std::string str() const override {
    std::string s = "<Namespace ";
    Value(attrs).append_repr(s);
    return s + ">";
  }
  std::string type_name() const override { return "Namespace"; }
};

// Booleans count as integers, as in Python, so True is index 1. Other kinds throw, floats and None
// included, so callers must deal with an optional None first.
std::int64_t as_index(const Value& v, const char* what) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool();
  throw TemplateError(std::string(what) + " indices must be integers");
}

std::string type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return "Undefined";
    case Value::Kind::None: return "NoneType";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::String: return "str";
    // A tuple is a List value with a flag, so code that must tell them apart has to ask
    // is_tuple(); kind() is the same for both.
    case Value::Kind::List: return v.is_tuple() ? "tuple" : "list";
    case Value::Kind::Map: return "dict";
    case Value::Kind::Callable: return "function";
    case Value::Kind::Object: return v.as_object().type_name();
  }
  return "object";
}

// Throws on every path. The switches in getattr and getitem rely on this: their Undefined case has
// no break and would otherwise run on into the Map case.
void undefined_error(const Value& u) {
  const std::string& h = u.undefined_hint();
  throw TemplateError(h.empty() ? "undefined value" : "'" + h + "' is undefined", ErrorKind::undefined);
}

// Gives loops a single view over whatever can be iterated. Lists are borrowed through a pointer
// and the other kinds fill the Seq's own storage, so the value passed in must stay alive as long
// as the Seq is used. Undefined yields an empty sequence instead of an error.
Seq to_seq(const Value& v) {
  Seq s;
  switch (v.kind()) {
    case Value::Kind::List: s.items = &v.as_list(); break;
    case Value::Kind::Map:
      s.own.reserve(v.as_map().size());
      // Iterating a dict yields its keys, in insertion order.
      for (const auto& e : v.as_map()) s.own.emplace_back(e.first);
      break;
    case Value::Kind::String: {
      // The character count is checked before the split, because each character becomes a separate
      // Value and a long string would cost far more memory as a list.
      check_list_size(py::length(v.as_string()));
      auto cs = py::chars(v.as_string());
      s.own.reserve(cs.size());
      for (auto c : cs) s.own.emplace_back(std::string(c));
      break;
    }
    case Value::Kind::Undefined: break;
    case Value::Kind::Object: {
      auto items = v.as_object().items();
      if (!items) throw TemplateError("'" + type_name(v) + "' object is not iterable");
      s.own = std::move(*items);
      break;
    }
    default: throw TemplateError("'" + type_name(v) + "' object is not iterable");
  }
  return s;
}

// Three-way ordering that returns exactly -1, 0 or 1, and throws for pairs with no order, such as
// a string and a number. Undefined on either side is reported first, so the message names the
// missing variable and not a type mismatch.
int compare(const Value& a, const Value& b) {
  if (a.is_undefined()) undefined_error(a);
  if (b.is_undefined()) undefined_error(b);
  if (a.is_number() && b.is_number()) {
    // Integers and booleans are compared as 64-bit integers, since doubles lose precision above
    // 2^53: 9007199254740992 and 9007199254740993 would come out equal.
    if ((a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool())) {
      std::int64_t x = a.is_bool() ? a.as_bool() : a.as_int();
      std::int64_t y = b.is_bool() ? b.as_bool() : b.as_int();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = a.to_double(), y = b.to_double();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list()) {
    const List& x = a.as_list();
    const List& y = b.as_list();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Equal elements are skipped with ==, which never throws, so only the first differing pair
      // needs an order. [None, 1] against [None, 2] gives -1 although None itself cannot be
      // ordered. If no pair differs, the shorter list comes first.
      if (x[i] == y[i]) continue;
      return compare(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  if (a.is_object() && b.is_object())
    if (auto c = a.as_object().compare(b.as_object())) return *c < 0 ? -1 : *c > 0 ? 1 : 0;
  throw TemplateError("'<' not supported between instances of '" + type_name(a) + "' and '" +
                      type_name(b) + "'");
}

bool contains(const Value& c, const Value& item) {
  switch (c.kind()) {
    case Value::Kind::String:
      if (!item.is_string())
        throw TemplateError("'in <string>' requires string as left operand, not " + type_name(item));
      return c.as_string().find(item.as_string()) != std::string::npos;
    case Value::Kind::List:
      for (const auto& x : c.as_list())
        if (x == item) return true;
      return false;
    // Dict keys are strings, so a key of another kind is simply absent and gives false, not an
    // error.
    case Value::Kind::Map: return item.is_string() && c.as_map().contains(item.as_string());
    case Value::Kind::Undefined: return false;
    case Value::Kind::Object: {
      // Objects are searched item by item with ==; to_seq throws if the object cannot be iterated.
      Seq s = to_seq(c);
      for (const auto& x : s.list())
        if (x == item) return true;
      return false;
    }
    default: throw TemplateError("argument of type '" + type_name(c) + "' is not iterable");
  }
}

std::size_t length_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return py::length(v.as_string());
    case Value::Kind::List: return v.as_list().size();
    case Value::Kind::Map: return v.as_map().size();
    case Value::Kind::Undefined: return 0;
    case Value::Kind::Object: {
      // The object's own length is asked first because the fallback has to build the whole item
      // list just to count it.
      if (auto n = v.as_object().length()) return *n;
      if (auto items = v.as_object().items()) return items->size();
      break;
    }
    default: break;
  }
  throw TemplateError("object of type '" + type_name(v) + "' has no len()");
}

Value getattr(const Value& obj, std::string_view name) {
  switch (obj.kind()) {
    case Value::Kind::Undefined: undefined_error(obj);
    case Value::Kind::Map:
      // A stored key wins over a dict method of the same name; bound_method is tried only when the
      // key is missing.
      if (const Value* v = obj.as_map().find(name)) return *v;
      return bound_method(obj, name);
    case Value::Kind::String: return bound_method(obj, name);
    case Value::Kind::Object: return obj.as_object().get_attr(name);
    default: break;
  }
  // Kinds without attributes give an Undefined that carries the name, so the error appears only if
  // the value is later used where Undefined is refused, and can then say what was missing.
  return Value::undefined(std::string(name));
}

Value getitem(const Value& obj, const Value& key) {
  switch (obj.kind()) {
    case Value::Kind::Undefined: undefined_error(obj);
    case Value::Kind::Map:
      // A string subscript on a dict takes the same path as attribute access, including the
      // fallback to methods.
      if (key.is_string()) return getattr(obj, key.as_string());
      break;
    case Value::Kind::List: {
      if (!key.is_int() && !key.is_bool()) break;
      const List& l = obj.as_list();
      std::int64_t i = as_index(key, "list");
      // Negative positions count from the end: with 5 items, -1 becomes 4. -6 becomes -1, still
      // out of range, and ends as Undefined, not as an exception.
      if (i < 0) i += static_cast<std::int64_t>(l.size());
      if (i < 0 || i >= static_cast<std::int64_t>(l.size())) break;
      return l[static_cast<std::size_t>(i)];
    }
    case Value::Kind::String: {
      if (!key.is_int() && !key.is_bool()) break;
      // Strings are indexed by character, not by byte, so the text is split before the length is
      // known.
      auto cs = py::chars(obj.as_string());
      std::int64_t i = as_index(key, "string");
      if (i < 0) i += static_cast<std::int64_t>(cs.size());
      if (i < 0 || i >= static_cast<std::int64_t>(cs.size())) break;
      return Value(std::string(cs[static_cast<std::size_t>(i)]));
    }
    case Value::Kind::Object: return obj.as_object().get_item(key);
    default: break;
  }
  return Value::undefined(key.str());
}

// Follows Python's slicing: None stands for an omitted bound, and bounds out of range are clamped,
// not refused. The result keeps the kind of the source, so a tuple stays a tuple and safe markup
// stays safe.
Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step) {
  if (obj.is_undefined()) undefined_error(obj);
  std::int64_t st = step.is_none() ? 1 : as_index(step, "slice");
  if (st == 0) throw TemplateError("slice step cannot be zero");
  std::vector<std::string_view> cs;
  std::int64_t n;
  if (obj.is_string()) {
    cs = py::chars(obj.as_string());
    n = static_cast<std::int64_t>(cs.size());
  } else if (obj.is_list()) {
    n = static_cast<std::int64_t>(obj.as_list().size());
  } else {
    throw TemplateError("'" + type_name(obj) + "' object is not subscriptable");
  }
  // Turns a bound into a loop position. With n = 5, -2 becomes 3; -10 becomes -5 and is clamped to
  // 0 going forward or -1 going backward; 9 becomes 5 going forward or 4 going backward.
  auto adjust = [&](const Value& v, std::int64_t def) {
    if (v.is_none()) return def;
    std::int64_t i = as_index(v, "slice");
    if (i < 0) {
      i += n;
      if (i < 0) i = st < 0 ? -1 : 0;
    } else if (i >= n) {
      i = st < 0 ? n - 1 : n;
    }
    return i;
  };
  std::int64_t b = adjust(start, st < 0 ? n - 1 : 0);
  // The backward default of -1 means "just before the first item". It is returned as it is,
  // without the negative-index step that would turn it into n - 1. With n = 5 and step -1, b is 4
  // and e is -1, so positions 4 down to 0 are visited.
  std::int64_t e = adjust(stop, st < 0 ? -1 : n);
  if (obj.is_string()) {
    std::string r;
    for (std::int64_t i = b; st > 0 ? i < e : i > e; i += st) r += cs[static_cast<std::size_t>(i)];
    return obj.is_safe() ? Value::safe(std::move(r)) : Value(std::move(r));
  }
  List r;
  const List& l = obj.as_list();
  for (std::int64_t i = b; st > 0 ? i < e : i > e; i += st) r.push_back(l[static_cast<std::size_t>(i)]);
  return obj.is_tuple() ? Value::tuple(std::move(r)) : Value(std::move(r));
}

namespace {
// The list of the innermost live arena on this thread, or null when there is none. The entries are
// weak, so being listed does not keep a namespace alive.
thread_local std::vector<std::weak_ptr<const NamespaceObject>>* made_namespaces = nullptr;
}  // namespace

// Arenas nest by saving the previous list and restoring it on destruction, so they must be
// destroyed in reverse order and on the thread that created them.
NamespaceArena::NamespaceArena() : saved_(made_namespaces) { made_namespaces = &made_; }

NamespaceArena::~NamespaceArena() {
  // Oldest first: each namespace is empty before the last one holding it
  // lets it go, so freeing never recurses and cycles are broken.
  for (auto& w : made_)
    if (auto ns = w.lock()) {
      // The attributes are moved out and replaced with an empty map before they are destroyed at
      // the end of this block. The locked pointer keeps the namespace itself alive meanwhile, even
      // if it held its own last reference. A namespace still held elsewhere survives, but without
      // attributes.
      Map gone = std::move(ns->attrs);
      ns->attrs = Map();
    }
  made_namespaces = saved_;
}

// Dict arguments are copied in first and keywords last, so on a repeated name the later one wins:
// a dict with a = 1 followed by the keyword a = 2 leaves a as 2.
Value make_namespace(Positional args, Keywords kwargs) {
  auto ns = std::make_shared<NamespaceObject>();
  for (const auto& a : args)
    if (a.is_map())
      for (const auto& [key, v] : a.as_map()) ns->set(key, v);
  for (const auto& kw : kwargs) ns->set(std::string(kw.name), kw.value);
  // Registration is what lets the arena break cycles. Outside an arena a namespace is freed by
  // reference counting alone.
  if (made_namespaces) made_namespaces->push_back(ns);
  return Value(std::shared_ptr<const Object>(std::move(ns)));
}

// Returns false, changing nothing, when the target is not a namespace, so the caller can report
// it. Excess nesting is different: that throws from set().
bool namespace_set(const Value& ns, std::string_view attr, Value v) {
  if (!ns.is_object()) return false;
  auto* n = dynamic_cast<const NamespaceObject*>(&ns.as_object());
  if (!n) return false;
  n->set(std::string(attr), std::move(v));
  return true;
}

// ---- arithmetic

namespace {

bool intlike(const Value& v) { return v.is_int() || v.is_bool(); }
// Call this only after intlike(): as_int() reads the union without checking the kind.
std::int64_t ival(const Value& v) { return v.is_bool() ? v.as_bool() : v.as_int(); }

[[noreturn]] void bad_operands(const char* op, const Value& a, const Value& b) {
  throw TemplateError(std::string("unsupported operand type(s) for ") + op + ": '" + type_name(a) +
                      "' and '" + type_name(b) + "'");
}

Value repeat(const Value& seq, std::int64_t n) {
  // The unit is bytes for a string and elements for a list, matching the limit each is checked
  // against below.
  std::size_t unit = seq.is_string() ? seq.as_string().size() : seq.as_list().size();
  if (n > 0 && unit > 0) {
    // The product saturates instead of wrapping, so a huge count cannot slip under the limit as a
    // small number. With a unit of 3 and n = 2^63 - 1 the true product exceeds 64 bits, and
    // UINT64_MAX is checked instead. This comes before the building loops so that nothing large is
    // allocated first.
    std::uint64_t total = static_cast<std::uint64_t>(n) > UINT64_MAX / unit ? UINT64_MAX : unit * static_cast<std::uint64_t>(n);
    if (seq.is_string()) check_string_size(total);
    else check_list_size(total);
  }
  if (seq.is_string()) {
    std::string r;
    for (std::int64_t i = 0; i < n; ++i) r += seq.as_string();
    return seq.is_safe() ? Value::safe(std::move(r)) : Value(std::move(r));
  }
  List r;
  for (std::int64_t i = 0; i < n; ++i)
    for (const auto& x : seq.as_list()) r.push_back(x);
  return seq.is_tuple() ? Value::tuple(std::move(r)) : Value(std::move(r));
}

bool ints(const Value& a, const Value& b) { return intlike(a) && intlike(b); }
bool nums(const Value& a, const Value& b) { return a.is_number() && b.is_number(); }

// Markup + str escapes the plain side, whichever it is.
Value concat_strings(const Value& a, const Value& b) {
  check_string_size(a.as_string().size(), b.as_string().size());
  if (!a.is_safe() && !b.is_safe()) return a.as_string() + b.as_string();
  std::string r = a.is_safe() ? a.as_string() : py::escape(a.as_string());
  r += b.is_safe() ? b.as_string() : py::escape(b.as_string());
  return Value::safe(std::move(r));
}

Value concat_lists(const Value& a, const Value& b) {
  check_list_size(a.as_list().size() + b.as_list().size());
  // Works on a copy, because the payload of a may be shared with other values and must not change.
  List r = a.as_list();
  r.insert(r.end(), b.as_list().begin(), b.as_list().end());
  return a.is_tuple() ? Value::tuple(std::move(r)) : Value(std::move(r));
}

Value add(const Value& a, const Value& b) {
  // Integers are tried before nums(), which accepts them too; the other order would turn every sum
  // into a float. True + 2 is therefore the integer 3.
  if (ints(a, b)) {
    std::int64_t r;
    if (__builtin_add_overflow(ival(a), ival(b), &r)) py::int_overflow();
    return r;
  }
  if (nums(a, b)) return a.to_double() + b.to_double();
  if (a.is_string() && b.is_string()) return concat_strings(a, b);
  // A list and a tuple do not mix: that pair falls through to the operand error.
  if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) return concat_lists(a, b);
  bad_operands("+", a, b);
}

Value subtract(const Value& a, const Value& b) {
  if (ints(a, b)) {
    std::int64_t r;
    if (__builtin_sub_overflow(ival(a), ival(b), &r)) py::int_overflow();
    return r;
  }
  if (nums(a, b)) return a.to_double() - b.to_double();
  bad_operands("-", a, b);
}

Value multiply(const Value& a, const Value& b) {
  if (ints(a, b)) {
    std::int64_t r;
    if (__builtin_mul_overflow(ival(a), ival(b), &r)) py::int_overflow();
    return r;
  }
  if (nums(a, b)) return a.to_double() * b.to_double();
  // The sequence may stand on either side: "ab" * 3 and 3 * "ab" both give "ababab".
  if ((a.is_string() || a.is_list()) && intlike(b)) return repeat(a, ival(b));
  if ((b.is_string() || b.is_list()) && intlike(a)) return repeat(b, ival(a));
  bad_operands("*", a, b);
}

// The result is a float even for two integers, so 4 / 2 is 2.0. The zero test runs on the
// converted value and so also catches False and -0.0.
Value divide(const Value& a, const Value& b) {
  if (!nums(a, b)) bad_operands("/", a, b);
  if (b.to_double() == 0) throw TemplateError("division by zero");
  return a.to_double() / b.to_double();
}

Value floor_divide(const Value& a, const Value& b) {
  if (ints(a, b)) return py::floordiv(ival(a), ival(b));
  if (!nums(a, b)) bad_operands("//", a, b);
  if (b.to_double() == 0) throw TemplateError("float floor division by zero");
  // Rounds toward minus infinity, not toward zero: -7.0 // 2 is -4.0.
  return std::floor(a.to_double() / b.to_double());
}

// On a string, % is printf-style formatting: a dict gives the named
// fields, a tuple the positional ones, anything else the one argument.
Value modulo(const Value& a, const Value& b) {
  // Strings are tested first, since here the right side may be of any kind. A list is passed as
  // one argument; only a tuple is spread over several fields.
  if (a.is_string()) {
    if (b.is_map()) return py::percent_format(a.as_string(), {}, &b.as_map());
    if (b.is_tuple()) return py::percent_format(a.as_string(), b.as_list(), nullptr);
    return py::percent_format(a.as_string(), Positional(&b, 1), nullptr);
  }
  if (ints(a, b)) return py::mod(ival(a), ival(b));
  if (!nums(a, b)) bad_operands("%", a, b);
  return py::fmod(a.to_double(), b.to_double());
}

// Integer powers by squaring, within 64 bits.
std::int64_t int_power(std::int64_t x, std::int64_t e) {
  // For 3 to the 5th, r goes 1, 3, 3, 243 while x goes 3, 9, 81.
  std::int64_t r = 1;
  bool overflow = false;
  while (e > 0 && !overflow) {
    if (e & 1) overflow = __builtin_mul_overflow(r, x, &r);
    e >>= 1;
    // The base is squared only while exponent bits remain. For 2 to the 32nd, x is already 2^32 at
    // the last bit, and one more squaring would report an overflow although the result fits.
    if (e && !overflow) overflow = __builtin_mul_overflow(x, x, &x);
  }
  if (overflow) py::int_overflow();
  return r;
}

Value power(const Value& a, const Value& b) {
  // A negative exponent gives a fraction, so it goes through doubles even for integers: 2 ** -1 is
  // 0.5.
  if (ints(a, b) && ival(b) >= 0) return int_power(ival(a), ival(b));
  if (!nums(a, b)) bad_operands("** or pow()", a, b);
  return std::pow(a.to_double(), b.to_double());
}

using ArithFn = Value (*)(const Value&, const Value&);

// Arith picks its function from this table. The static_assert below checks the entries at compile
// time with BinOp::Pow as the last operator, so a new operator has to be added here in step with
// the enum.
constexpr std::array<Entry<BinOp, ArithFn>, 7> kArith{{
    {BinOp::Add, add},
    {BinOp::Sub, subtract},
    {BinOp::Mul, multiply},
    {BinOp::Div, divide},
    {BinOp::FloorDiv, floor_divide},
    {BinOp::Mod, modulo},
    {BinOp::Pow, power},
}};
static_assert(covers_in_order(kArith, BinOp::Pow));

}  // namespace

// Undefined is refused here, left operand first, so the functions in the table need no check of
// their own and the message names the missing variable.
Value arith(BinOp op, const Value& a, const Value& b) {
  if (a.is_undefined()) undefined_error(a);
  if (b.is_undefined()) undefined_error(b);
  return handler(kArith, op)(a, b);
}

}  // namespace platform::jinja
