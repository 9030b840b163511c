#pragma once
// SQLite values, errors, and the traits that map C++ types onto them.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::sql {

// Raw bytes for a BLOB column (a std::string binds as TEXT).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One SQLite value in its storage class: NULL, INTEGER, REAL, TEXT, BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Result codes used for failures raised by this layer rather than by SQLite.
inline constexpr int kMisuse = 21;    // SQLITE_MISUSE
inline constexpr int kMismatch = 20;  // SQLITE_MISMATCH
inline constexpr int kRange = 25;     // SQLITE_RANGE

class Error : public std::runtime_error {
 public:
  Error(int extended_code, const std::string& message, std::string sql = {})
      : std::runtime_error(message), code_(extended_code), sql_(std::move(sql)) {}

  int code() const { return code_; }               // extended result code
  int primary_code() const { return code_ & 0xFF; }
  const std::string& sql() const { return sql_; }  // the statement, when one was running

  bool is_constraint() const { return primary_code() == 19; }
  // UNIQUE or PRIMARY KEY
  bool is_unique() const { return code_ == 2067 || code_ == 1555; }
  bool is_foreign_key() const { return code_ == 787; }
  bool is_not_null() const { return code_ == 1299; }
  bool is_busy() const { return primary_code() == 5 || primary_code() == 6; }

 private:
  int code_;
  std::string sql_;
};

// Conversions a traits specialisation can build on. They accept the storage
// classes SQLite itself would convert losslessly and throw Error otherwise.
std::int64_t value_as_int64(const Value& v);
double value_as_double(const Value& v);
// TEXT as is; INTEGER and REAL in their shortest exact decimal form; BLOB bytes.
std::string value_as_text(const Value& v);
const char* storage_class_name(const Value& v);

// Maps a C++ type onto a Value. A specialisation provides
//   static constexpr std::string_view sql_type;     (declared type for the schema)
//   static Value to_value(const T&);
//   static T from_value(const Value&);              (not NULL; throw Error when it does not fit)
// and may provide
//   static bool is_unset(const T&);                 (insert leaves the column to its default)
//   static constexpr ColumnKind column_kind;        (what its columns hold, when more than a value)
template <class T>
struct ValueTraits;

// What a column holds beyond its storage, for readers that treat calendar
// dates and moments in time apart without reading the declared type.
enum class ColumnKind { Plain, Date, Timestamp };

template <class T>
constexpr ColumnKind column_kind_of() {
  if constexpr (requires { ValueTraits<T>::column_kind; }) return ValueTraits<T>::column_kind;
  else return ColumnKind::Plain;
}

template <std::integral T>
struct ValueTraits<T> {
  static constexpr std::string_view sql_type = "INTEGER";
  static Value to_value(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
        throw Error(kRange, "integer too large for SQLite");
    }
    return static_cast<std::int64_t>(v);
  }
  static T from_value(const Value& v) {
    std::int64_t i = value_as_int64(v);
    if (!std::in_range<T>(i)) throw Error(kRange, "integer out of range");
    return static_cast<T>(i);
  }
};

template <>
struct ValueTraits<bool> {
  static constexpr std::string_view sql_type = "BOOLEAN";
  static Value to_value(bool v) { return std::int64_t{v ? 1 : 0}; }
  static bool from_value(const Value& v) { return value_as_int64(v) != 0; }
};

template <std::floating_point T>
struct ValueTraits<T> {
  static constexpr std::string_view sql_type = "REAL";
  static Value to_value(T v) { return static_cast<double>(v); }
  static T from_value(const Value& v) { return static_cast<T>(value_as_double(v)); }
};

template <>
struct ValueTraits<std::string> {
  static constexpr std::string_view sql_type = "TEXT";
  static Value to_value(const std::string& v) { return v; }
  static std::string from_value(const Value& v) { return value_as_text(v); }
  static bool is_unset(const std::string& v) { return v.empty(); }
};

// Bind-only: these do not own their characters.
template <>
struct ValueTraits<std::string_view> {
  static Value to_value(std::string_view v) { return std::string(v); }
};
template <>
struct ValueTraits<const char*> {
  static Value to_value(const char* v) { return v ? Value{std::string(v)} : Value{}; }
};
template <>
struct ValueTraits<char*> : ValueTraits<const char*> {};

template <>
struct ValueTraits<Blob> {
  static constexpr std::string_view sql_type = "BLOB";
  static Value to_value(const Blob& v) { return v; }
  static Blob from_value(const Value& v);
};

template <>
struct ValueTraits<std::nullopt_t> {
  static Value to_value(std::nullopt_t) { return {}; }
};
template <>
struct ValueTraits<std::nullptr_t> {
  static Value to_value(std::nullptr_t) { return {}; }
};

template <>
struct ValueTraits<Value> {
  static Value to_value(const Value& v) { return v; }
  static Value from_value(const Value& v) { return v; }
};

template <class T>
struct ValueTraits<std::optional<T>> {
  static constexpr std::string_view sql_type = ValueTraits<T>::sql_type;
  static constexpr ColumnKind column_kind = column_kind_of<T>();
  static Value to_value(const std::optional<T>& v) { return v ? ValueTraits<T>::to_value(*v) : Value{}; }
  static std::optional<T> from_value(const Value& v) {
    if (is_null(v)) return std::nullopt;
    return ValueTraits<T>::from_value(v);
  }
  static bool is_unset(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
using bare_t = std::remove_cvref_t<std::decay_t<T>>;

template <class T>
Value to_value(const T& v) {
  return ValueTraits<bare_t<T>>::to_value(v);
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// Reads a value as T; NULL is refused unless T is std::optional (or Value).
template <class T>
T from_value(const Value& v) {
  if constexpr (!is_optional_v<T> && !std::is_same_v<T, Value>) {
    if (is_null(v)) throw Error(kMismatch, "NULL where a value is required");
  }
  return ValueTraits<T>::from_value(v);
}

template <class T>
concept HasIsUnset = requires(const T& v) {
  { ValueTraits<T>::is_unset(v) } -> std::convertible_to<bool>;
};

template <class T>
bool value_is_unset(const T& v) {
  if constexpr (HasIsUnset<T>) return ValueTraits<T>::is_unset(v);
  else return false;
}

}  // namespace platform::sql
