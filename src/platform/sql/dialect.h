#pragma once
// SQL forms that differ between engines, written once here so that the
// statements above this layer stay portable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/sql/value.h"

namespace platform::sql {

// Values bound as one parameter, so that a statement filtering on thousands
// of ids is still one statement with one parameter:
//   db.query("SELECT id FROM t WHERE " + in_list("id"), List(ids));
class List {
 public:
  List() = default;
  template <class R>
    requires requires(const R& r) { r.begin(); r.end(); }
  explicit List(const R& values) {
    for (const auto& v : values) add(v);
  }

  List& add(std::int64_t v);
  List& add(std::string_view v);
  List& add(const std::string& v) { return add(std::string_view(v)); }
  List& add(const char* v) { return add(std::string_view(v)); }
  template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
  List& add(I v) {
    return add(static_cast<std::int64_t>(v));
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The encoded form the engine reads the values back from.
  std::string encoded() const { return text_ + "]"; }

 private:
  void separate();

  std::string text_ = "[";
  std::size_t size_ = 0;
};

template <>
struct ValueTraits<List> {
  static Value to_value(const List& v) { return v.encoded(); }
};

// `column IN (...)` over the values of one bound List.
std::string in_list(std::string_view column);
// A subquery yielding the values of one bound List as rows of one column
// named `value`, for selecting from the list itself.
std::string list_rows();

// Column defaults in the server's local time (the zone of its process):
// today as YYYY-MM-DD, and now as YYYY-MM-DD HH:MM:SS.ffffff, to the
// millisecond with the last three digits zero.
std::string local_date_default();
std::string local_timestamp_default();

// The declared type of a column holding a moment in time as text.
std::string timestamp_type();

// Booleans: the literal for a value, and the conditions on an expression.
std::string boolean(bool v);
std::string is_true(std::string_view expr);
std::string is_false(std::string_view expr);
// False or NULL: a flag added to older rows without a value.
std::string is_not_true(std::string_view expr);

// `expr`, a decimal number or its text, times 10^places and rounded to the
// nearest integer: with places = 2, the whole cents of an amount stored as
// "12.35". Exact for numbers of at most `places` decimals while the result
// stays below 2^53.
std::string scaled_integer(std::string_view expr, unsigned places);

// `expr`, read as text, holds one bound text literally (no wildcards).
std::string contains_text(std::string_view expr);

// `expr` matching one bound LIKE pattern with ASCII letters case-folded;
// with `escaped`, a backslash in the pattern takes the next % or _ literally.
std::string like_caseless(std::string_view expr, bool escaped = false);

// `expr` compared and ordered with ASCII letters case-folded.
std::string ascii_caseless(std::string_view expr);

}  // namespace platform::sql
