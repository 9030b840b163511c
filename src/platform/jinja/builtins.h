#pragma once
// Helpers shared by the built-in filters and tests.
#include "platform/jinja/runtime.h"

namespace platform::jinja::builtin {

// Positional-or-keyword access to a filter's arguments.
struct Args {
  Positional pos;
  Keywords kw;
  const Value* get(std::size_t i, std::string_view name) const {
    return find_arg(pos, kw, i, name);
  }
  Value value(std::size_t i, std::string_view name, Value def = {}) const {
    const Value* v = get(i, name);
    return v ? *v : def;
  }
  bool flag(std::size_t i, std::string_view name, bool def) const {
    const Value* v = get(i, name);
    return v ? v->truthy() : def;
  }
  std::int64_t integer(std::size_t i, std::string_view name, std::int64_t def) const;
  std::string str(std::size_t i, std::string_view name, std::string def) const {
    const Value* v = get(i, name);
    return v && !v->is_none() ? v->str() : def;
  }
};

// Keeps markup markup: string filters applied to safe input stay safe.
inline Value same_kind(const Value& in, std::string s) {
  return in.is_safe() ? Value::safe(std::move(s)) : Value(std::move(s));
}

// Follows "a.b.0" through items and attributes, as Jinja's attrgetter.
Value attr_path(const Value& v, std::string_view path);
Value lower_if_string(const Value& v);

void register_text_filters(std::unordered_map<std::string, FilterDef>& f);

}  // namespace platform::jinja::builtin
