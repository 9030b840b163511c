/*
 * Builds, prints, compares and converts tagged values. Numbers sit inline in a union, while
 * strings, containers, objects and callables sit behind one type-erased shared pointer, and the
 * kind tells which type to cast it back to. List and map constructors check the size and store the
 * nesting depth before the payload is shared, so later recursion over containers has a known
 * limit. Printing is a pair of functions writing into one string: append_str for the outer value,
 * append_repr for what sits inside a container. Map supplies the ordered dictionary, and Object
 * the defaults that adapters override.
 */
#include "platform/jinja/value.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/jinja/error.h"
#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"

namespace platform::jinja {

namespace {

const std::string& empty_string() {
  // Accessors return references, so the fallback needs static storage that outlives the call.
  static const std::string s;
  return s;
}

class FunctionCallable final : public Callable {
 public:
  explicit FunctionCallable(std::function<Value(Positional, Keywords)> f)
      : f_(std::move(f)) {}
  // An empty std::function is accepted at construction and throws std::bad_function_call here,
  // when it is first called.
  Value call(Positional args, Keywords kwargs) const override {
    return f_(args, kwargs);
  }

 private:
  std::function<Value(Positional, Keywords)> f_;
};

}  // namespace

namespace {

// Takes one level more than the deepest child: [] gives 1 and [[1]] gives 2. Children already
// carry their own depth, so one pass over the direct items is enough. A child of depth 256 makes
// the new container throw, which also keeps the result well within 16 bits.
template <class Range, class Get>
std::uint16_t container_depth(const Range& items, Get get) {
  std::size_t d = 0;
  for (const auto& e : items) d = std::max(d, get(e).nesting());
  if (d + 1 > Value::kMaxNesting) throw TemplateError("value nested too deeply", ErrorKind::limit);
  return static_cast<std::uint16_t>(d + 1);
}

}  // namespace

Value::Value(std::string s) : kind_(Kind::String) {
  check_string_size(s.size());
  p_ = std::make_shared<const std::string>(std::move(s));
}

Value::Value(List items) : kind_(Kind::List) {
  check_list_size(items.size());
  // Must run before the move below, which empties items.
  depth_ = container_depth(items, [](const Value& v) -> const Value& { return v; });
  p_ = std::make_shared<const List>(std::move(items));
}

Value::Value(Map map) : kind_(Kind::Map) {
  check_list_size(map.size());
  depth_ = container_depth(map, [](const Map::Entry& e) -> const Value& { return e.second; });
  p_ = std::make_shared<const Map>(std::move(map));
}

// Containers answer from the stored depth without walking their items. Objects and callables are
// asked, because they may hold template values of their own; scalars count as 0.
std::size_t Value::nesting() const {
  switch (kind_) {
    case Kind::List:
    case Kind::Map: return depth_;
    case Kind::Object: return as_object().nesting();
    case Kind::Callable: return as_callable().nesting();
    default: return 0;
  }
}

Value::Value(std::shared_ptr<const Object> obj)
    : kind_(obj ? Kind::Object : Kind::None), p_(std::move(obj)) {}

Value::Value(std::shared_ptr<const Callable> fn)
    : kind_(fn ? Kind::Callable : Kind::None), p_(std::move(fn)) {}

Value Value::undefined(std::string hint) {
  Value v;
  v.kind_ = Kind::Undefined;
  // With no hint the payload stays null, which undefined_hint() has to test for.
  if (!hint.empty()) v.p_ = std::make_shared<const std::string>(std::move(hint));
  return v;
}

Value Value::safe(std::string s) {
  Value v(std::move(s));
  // The mark belongs to this Value and its copies, not to the shared text. It is set after the
  // ordinary constructor, so the size check applies here too.
  v.flags_ |= kSafe;
  return v;
}

Value Value::tuple(List items) {
  Value v(std::move(items));
  // A tuple has the same payload type and kind as a list and differs in this flag alone, so
  // is_list() is true for it as well.
  v.flags_ |= kTuple;
  return v;
}

Value Value::function(std::function<Value(Positional, Keywords)> fn) {
  // The pointer is converted to Callable before the constructor erases its type, since
  // as_callable() casts the void pointer back to exactly that class.
  return Value(std::shared_ptr<const Callable>(
      std::make_shared<const FunctionCallable>(std::move(fn))));
}

double Value::to_double() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(u_.i);
    case Kind::Float: return u_.d;
    case Kind::Bool: return u_.b ? 1.0 : 0.0;
    default: return 0.0;
  }
}

// A value of another kind yields an empty string instead of failing; as_list() and as_map() follow
// the same rule with their own empty statics.
const std::string& Value::as_string() const {
  if (kind_ != Kind::String) return empty_string();
  return *static_cast<const std::string*>(p_.get());
}

const List& Value::as_list() const {
  static const List empty;
  if (kind_ != Kind::List) return empty;
  return *static_cast<const List*>(p_.get());
}

const Map& Value::as_map() const {
  static const Map empty;
  if (kind_ != Kind::Map) return empty;
  return *static_cast<const Map*>(p_.get());
}

// Unlike the string and container accessors this one has no fallback: the caller must have checked
// is_object(), as a scalar has a null payload.
const Object& Value::as_object() const {
  return *static_cast<const Object*>(p_.get());
}

// The returned pointer shares ownership, so the object can outlive this Value.
std::shared_ptr<const Object> Value::object_ptr() const {
  if (kind_ != Kind::Object) return nullptr;
  return std::static_pointer_cast<const Object>(p_);
}

const Callable& Value::as_callable() const {
  return *static_cast<const Callable*>(p_.get());
}

const std::string& Value::undefined_hint() const {
  if (kind_ != Kind::Undefined || !p_) return empty_string();
  return *static_cast<const std::string*>(p_.get());
}

// Emptiness decides for strings and containers, so the string "0" is true while the number 0 is
// false. A NaN differs from 0.0 and counts as true.
bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return u_.b;
    case Kind::Int: return u_.i != 0;
    case Kind::Float: return u_.d != 0.0;
    case Kind::String: return !as_string().empty();
    case Kind::List: return !as_list().empty();
    case Kind::Map: return !as_map().empty();
    case Kind::Callable: return true;
    case Kind::Object: return as_object().truthy();
  }
  return false;
}

void Value::append_str(std::string& out) const {
  switch (kind_) {
    case Kind::Undefined: return;
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += u_.b ? "True" : "False"; return;
    case Kind::Int: out += std::to_string(u_.i); return;
    case Kind::Float: py::append_float(out, u_.d); return;
    case Kind::String: out += as_string(); return;
    // Containers switch to repr form, which quotes their strings: the string a prints bare by
    // itself but quoted within a list.
    case Kind::List:
    case Kind::Map: append_repr(out); return;
    case Kind::Callable: out += "<function " + as_callable().name() + ">"; return;
    case Kind::Object: out += as_object().str(); return;
  }
}

std::string Value::str() const {
  if (kind_ == Kind::String) return as_string();
  std::string s;
  append_str(s);
  return s;
}

namespace {

// Objects print through their own str(), which may lead back to a container
// holding them: the depth of printing is bounded apart from the nesting.
thread_local std::size_t repr_depth = 0;

struct ReprDepth {
  ReprDepth() {
    if (++repr_depth > 2 * Value::kMaxNesting) {
      // A constructor that throws gets no destructor call, so the increment is undone by hand;
      // otherwise the thread's counter would stay one too high after each refusal.
      --repr_depth;
      throw TemplateError("value nested too deeply to print", ErrorKind::limit);
    }
  }
  ~ReprDepth() { --repr_depth; }
};

}  // namespace

// Handles strings, containers and undefined itself and hands the other kinds to append_str. As
// append_str sends containers back here, those two cases must stay in this switch, or the two
// functions would call each other without end.
void Value::append_repr(std::string& out) const {
  ReprDepth guard;
  // Lists may share their items, so a short value can print as gigabytes:
  // the printed size is checked as it grows.
  const std::size_t start = out.size();
  switch (kind_) {
    case Kind::String: py::append_string_repr(out, as_string()); return;
    case Kind::List: {
      const List& l = as_list();
      bool tup = is_tuple();
      out += tup ? '(' : '[';
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        l[i].append_repr(out);
        check_string_size(out.size() - start);
      }
      // The trailing comma tells a one-item tuple from a parenthesized value: a tuple holding 1
      // prints as (1,).
      if (tup && l.size() == 1) out += ',';
      out += tup ? ')' : ']';
      return;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : as_map()) {
        if (!first) out += ", ";
        first = false;
        py::append_string_repr(out, k);
        out += ": ";
        v.append_repr(out);
        check_string_size(out.size() - start);
      }
      out += '}';
      return;
    }
    case Kind::Undefined: return;
    default: append_str(out); return;
  }
}

std::string Value::repr() const {
  std::string s;
  append_repr(s);
  return s;
}

// Numbers, booleans included, compare across kinds, so true == 1 and 1 == 1.0. Other values must
// share a kind before their contents are looked at, which makes Undefined and None unequal.
bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.is_number() && b.is_number()) {
    if (a.kind_ == K::Float || b.kind_ == K::Float)
      return a.to_double() == b.to_double();
    // Without a float on either side the comparison stays in 64-bit integers, because doubles
    // cannot tell apart neighbouring integers above 2^53.
    auto ai = a.kind_ == K::Bool ? std::int64_t(a.u_.b) : a.u_.i;
    auto bi = b.kind_ == K::Bool ? std::int64_t(b.u_.b) : b.u_.i;
    return ai == bi;
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case K::Undefined:
    case K::None: return true;
    case K::String: return a.as_string() == b.as_string();
    case K::List: {
      // A shared payload settles the answer without a walk. The tuple flag has to be compared as
      // well, since it lives outside the payload.
      if (a.p_ == b.p_ && a.is_tuple() == b.is_tuple()) return true;
      // A tuple never equals a list, as in Python.
      if (a.is_tuple() != b.is_tuple()) return false;
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case K::Map: {
      if (a.p_ == b.p_) return true;
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      if (x.size() != y.size()) return false;
      // Order is ignored. Keys are unique and the sizes match, so finding each key of x in y with
      // an equal value is enough.
      for (const auto& [k, v] : x) {
        const Value* o = y.find(k);
        if (!o || !(*o == v)) return false;
      }
      return true;
    }
    case K::Callable: return a.p_ == b.p_;
    case K::Object: return a.as_object().equals(b.as_object());
    default: return false;
  }
}

// A positional argument wins over a keyword of the same name. The result points into the caller's
// spans and is valid no longer than they are.
const Value* find_arg(Positional pos, Keywords kw, std::size_t index,
                      std::string_view name) {
  if (index < pos.size()) return &pos[index];
  for (const auto& k : kw)
    if (k.name == name) return &k.value;
  return nullptr;
}

// ---- Map

Map::Map(std::initializer_list<Entry> init) {
  for (const auto& e : init) set(e.first, e.second);
}

// An empty index_ means the map is still small and is scanned. The returned pointer refers into
// entries_, so a later set() that inserts may invalidate it.
const Value* Map::find(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value Map::get(std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : Value::undefined(std::string(key));
}

// Replacing changes the value in place, so positions held in index_ stay right; nothing here
// removes or reorders entries.
void Map::set(std::string key, Value v) {
  if (index_.empty()) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(v);
        return;
      }
    }
  } else {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(v);
      return;
    }
    // The current size is the position the entry takes when it is appended below.
    index_.emplace(key, entries_.size());
  }
  entries_.emplace_back(std::move(key), std::move(v));
  // The ninth entry triggers indexing of everything stored so far. From then on index_ is not
  // empty, and the branch above keeps it up to date one key at a time.
  if (index_.empty() && entries_.size() > 8) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      index_.emplace(entries_[i].first, i);
  }
}

// ---- Object defaults

Value Object::get_attr(std::string_view name) const {
  return Value::undefined(std::string(name));
}

Value Object::get_item(const Value& key) const {
  if (key.is_string()) return get_attr(key.as_string());
  // The printed key becomes the hint, so a lookup with 3 reports "3" as what was missing.
  return Value::undefined(key.str());
}

Value Object::call_method(std::string_view name, Positional args,
                          Keywords kwargs) const {
  Value f = get_attr(name);
  if (f.is_callable()) return f.as_callable().call(args, kwargs);
  // Separates a missing attribute from one that exists but holds a plain value, so the two errors
  // read differently.
  if (f.is_undefined())
    throw TemplateError("'" + type_name() + "' has no method '" +
                        std::string(name) + "'");
  throw TemplateError("'" + std::string(name) + "' is not callable");
}

std::string Object::str() const { return "<" + type_name() + ">"; }

// ---- JSON

Value Value::from_json(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return Value();
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer: return Value(j.get<std::int64_t>());
    case T::number_unsigned: return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get<std::string>());
    case T::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(from_json(e));
      // The size and nesting checks run here, on each array as it is completed, innermost first.
      return Value(std::move(l));
    }
    case T::object: {
      Map m;
      for (const auto& [k, v] : j.items()) m.set(k, from_json(v));
      return Value(std::move(m));
    }
    case T::binary: return Value();
  }
  return Value();
}

nlohmann::ordered_json Value::to_json() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return nullptr;
    case Kind::Bool: return u_.b;
    case Kind::Int: return u_.i;
    case Kind::Float: return u_.d;
    case Kind::String: return as_string();
    case Kind::List: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : as_list()) a.push_back(e.to_json());
      return a;
    }
    case Kind::Map: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, v] : as_map()) o[k] = v.to_json();
      return o;
    }
    case Kind::Callable: return nullptr;
    case Kind::Object: {
      Value v = as_object().to_value();
      // An object whose to_value() is again an object is written as its text, which stops the
      // recursion from going round in circles.
      if (v.is_object()) return v.str();
      return v.to_json();
    }
  }
  return nullptr;
}

}  // namespace platform::jinja
