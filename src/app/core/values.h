#pragma once
// The small conversions every area needs: an empty text as null, an
// optional as a template or JSON value.
#include <optional>
#include <string>

#include "platform/jinja/value.h"
#include "platform/web/json.h"

namespace novatrio {

// Empty text counts as not given.
inline std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

template <class T>
platform::jinja::Value value_or_none(const std::optional<T>& v) {
  return v ? platform::jinja::Value(*v) : platform::jinja::Value(nullptr);
}

template <class T>
platform::Json json_or_null(const std::optional<T>& v) {
  return v ? platform::Json(*v) : platform::Json(nullptr);
}

}  // namespace novatrio
