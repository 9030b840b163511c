#include "platform/sql/value.h"

#include <charconv>
#include <cmath>

namespace platform::sql {

namespace {

[[noreturn]] void mismatch(const Value& v, const char* wanted) {
  throw Error(kMismatch, std::string("expected ") + wanted + ", got " + storage_class_name(v));
}

std::string_view trimmed(const std::string& s) {
  std::string_view t(s);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

}  // namespace

const char* storage_class_name(const Value& v) {
  static constexpr const char* names[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
  return names[v.index()];
}

std::int64_t value_as_int64(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) {
    // Only whole numbers within range: a fraction would be lost silently.
    if (std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
      return static_cast<std::int64_t>(*d);
    mismatch(v, "an integer");
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    std::string_view t = trimmed(*s);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return out;
    mismatch(v, "an integer");
  }
  mismatch(v, "an integer");
}

double value_as_double(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v)) {
    std::string_view t = trimmed(*s);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return out;
    mismatch(v, "a number");
  }
  mismatch(v, "a number");
}

std::string value_as_text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) {
    // Shortest form that reads back to the same double: 12.5, 1229.12, 1e+20.
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, p);
  }
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  mismatch(v, "text");
}

Blob ValueTraits<Blob>::from_value(const Value& v) {
  if (auto* b = std::get_if<Blob>(&v)) return *b;
  if (auto* s = std::get_if<std::string>(&v)) return Blob{*s};
  mismatch(v, "a blob");
}

}  // namespace platform::sql
