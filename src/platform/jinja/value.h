#pragma once
// The value model seen by templates: Python-like dynamic values with shared,
// immutable payloads so that copies are cheap and compiled templates can hand
// out their constants to any number of threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::jinja {

class Value;
class Map;
class Object;
class Callable;
using List = std::vector<Value>;

struct Kwarg;
using Positional = std::span<const Value>;
using Keywords = std::span<const Kwarg>;

class Value {
 public:
  enum class Kind : std::uint8_t {
    Undefined,
    None,
    Bool,
    Int,
    Float,
    String,
    List,
    Map,
    Callable,
    Object
  };

  Value() : kind_(Kind::None) {}
  Value(std::nullptr_t) : kind_(Kind::None) {}
  Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  Value(T i) : kind_(Kind::Int) {
    u_.i = static_cast<std::int64_t>(i);
  }
  Value(double d) : kind_(Kind::Float) { u_.d = d; }
  Value(float d) : Value(static_cast<double>(d)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s);
  Value(List items);
  Value(Map map);
  Value(std::shared_ptr<const Object> obj);
  Value(std::shared_ptr<const Callable> fn);

  static Value undefined(std::string hint = {});
  // A string that is already markup: autoescaping leaves it alone.
  static Value safe(std::string s);
  static Value tuple(List items);
  static Value function(std::function<Value(Positional, Keywords)> fn);
  static Value from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_number() const {
    return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool;
  }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_map() const { return kind_ == Kind::Map; }
  bool is_callable() const { return kind_ == Kind::Callable; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_safe() const { return (flags_ & kSafe) != 0; }
  bool is_tuple() const { return (flags_ & kTuple) != 0; }

  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return u_.i; }
  double as_float() const { return u_.d; }
  // Int, Float or Bool as a double.
  double to_double() const;
  const std::string& as_string() const;
  const List& as_list() const;
  const Map& as_map() const;
  const Object& as_object() const;
  std::shared_ptr<const Object> object_ptr() const;
  const Callable& as_callable() const;
  // For Undefined: the name or attribute that was missing.
  const std::string& undefined_hint() const;

  // Python truthiness.
  bool truthy() const;
  // str(): what {{ value }} prints before escaping.
  std::string str() const;
  void append_str(std::string& out) const;
  // repr(): how the value appears inside a printed list or dict.
  std::string repr() const;
  void append_repr(std::string& out) const;
  // Identity of the shared payload (for `sameas` and cycle checks).
  const void* payload() const { return p_.get(); }
  // How deeply containers nest inside this value (0 for a scalar). Values
  // nest at most kMaxNesting deep, so that printing, comparing and freeing
  // them never runs out of stack.
  std::size_t nesting() const;
  static constexpr std::size_t kMaxNesting = 256;

  // Python ==; never throws.
  friend bool operator==(const Value& a, const Value& b);

 private:
  static constexpr std::uint8_t kSafe = 1;
  static constexpr std::uint8_t kTuple = 2;
  Kind kind_;
  std::uint8_t flags_ = 0;
  std::uint16_t depth_ = 0;  // nesting of a list or map
  union {
    bool b;
    std::int64_t i;
    double d;
  } u_{};
  std::shared_ptr<const void> p_;
};

struct Kwarg {
  std::string_view name;
  Value value;
};

// The argument at `index` or named `name`, or nullptr.
const Value* find_arg(Positional pos, Keywords kw, std::size_t index,
                      std::string_view name);

// An ordered mapping with string keys, as Python dicts keep insertion order.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  Map() = default;
  Map(std::initializer_list<Entry> init);

  const Value* find(std::string_view key) const;
  Value get(std::string_view key) const;  // Undefined when missing
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces, keeping the first insertion's position.
  void set(std::string key, Value v);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::vector<Entry> entries_;
  // Built once a map grows past a few keys; small maps scan linearly.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// A host value: records, decimals, dates... exposed through an adapter.
class Object {
 public:
  virtual ~Object() = default;
  // Undefined when the object has no such attribute.
  virtual Value get_attr(std::string_view name) const;
  // obj[key]; by default a string key is an attribute.
  virtual Value get_item(const Value& key) const;
  // obj.name(args): by default calls the attribute if it is callable.
  virtual Value call_method(std::string_view name, Positional args,
                            Keywords kwargs) const;
  virtual std::string str() const;
  virtual bool truthy() const { return true; }
  // Markup that autoescaping must not touch.
  virtual bool html_safe() const { return false; }
  // Sequences expose their items; nullopt when not iterable.
  virtual std::optional<List> items() const { return std::nullopt; }
  virtual std::optional<std::size_t> length() const { return std::nullopt; }
  // <0, 0, >0 against another object; nullopt when not comparable.
  virtual std::optional<int> compare(const Object& other) const {
    return std::nullopt;
  }
  virtual bool equals(const Object& other) const { return this == &other; }
  virtual std::string type_name() const { return "object"; }
  // For objects that hold template values: see Value::nesting().
  virtual std::size_t nesting() const { return 0; }
  // What tojson writes; the default writes str().
  virtual Value to_value() const { return Value(str()); }
};

class Callable {
 public:
  virtual ~Callable() = default;
  virtual Value call(Positional args, Keywords kwargs) const = 0;
  virtual std::string name() const { return "function"; }
  // For callables bound to a template value: see Value::nesting().
  virtual std::size_t nesting() const { return 0; }
};

// Exposes a C++ value through a getter: the quickest way to hand a struct
// to templates.
//   auto v = wrap(persona, [](const Persona& p, std::string_view f) -> Value {
//     if (f == "cognome") return p.cognome;
//     return Value::undefined();
//   });
template <class T>
class Wrapped final : public Object {
 public:
  using Getter = std::function<Value(const T&, std::string_view)>;
  using Str = std::function<std::string(const T&)>;
  Wrapped(T value, Getter getter, Str str = {})
      : value_(std::move(value)),
        getter_(std::move(getter)),
        str_(std::move(str)) {}
  Value get_attr(std::string_view name) const override {
    return getter_(value_, name);
  }
  std::string str() const override {
    return str_ ? str_(value_) : Object::str();
  }
  const T& value() const { return value_; }

 private:
  T value_;
  Getter getter_;
  Str str_;
};

template <class T, class G>
Value wrap(T value, G getter) {
  return Value(std::make_shared<const Wrapped<T>>(
      std::move(value), typename Wrapped<T>::Getter(std::move(getter))));
}

// A field table built once per type, so each wrapped record costs one
// allocation and no std::function copies.
//   static const Fields<Persona> fields = Fields<Persona>()
//       .add("cognome", [](const Persona& p) { return Value(p.cognome); });
//   Value v = fields.wrap(persona);
template <class T>
class Fields {
 public:
  using Getter = std::function<Value(const T&)>;
  Fields& add(std::string name, Getter g) {
    fields_.emplace_back(std::move(name), std::move(g));
    return *this;
  }
  Fields& str(std::function<std::string(const T&)> f) {
    str_ = std::move(f);
    return *this;
  }
  Value get(const T& v, std::string_view name) const {
    for (const auto& [n, g] : fields_)
      if (n == name) return g(v);
    return Value::undefined(std::string(name));
  }
  // `this` must outlive the rendering (a static table does).
  Value wrap(T value) const {
    return Value(std::make_shared<const Record>(std::move(value), this));
  }

 private:
  class Record final : public Object {
   public:
    Record(T v, const Fields* f) : value_(std::move(v)), fields_(f) {}
    Value get_attr(std::string_view name) const override {
      return fields_->get(value_, name);
    }
    std::string str() const override {
      return fields_->str_ ? fields_->str_(value_) : Object::str();
    }

   private:
    T value_;
    const Fields* fields_;
  };
  std::vector<std::pair<std::string, Getter>> fields_;
  std::function<std::string(const T&)> str_;
};

}  // namespace platform::jinja
