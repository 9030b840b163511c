#include "platform/sql/dialect.h"

#include <cstdio>

namespace platform::sql {

void List::separate() {
  if (size_++ > 0) text_ += ',';
}

List& List::add(std::int64_t v) {
  separate();
  text_ += std::to_string(v);
  return *this;
}

// A JSON string: quotes, backslashes and control characters escaped.
List& List::add(std::string_view v) {
  separate();
  text_ += '"';
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      text_ += '\\';
      text_ += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      text_ += buf;
    } else {
      text_ += ch;
    }
  }
  text_ += '"';
  return *this;
}

std::string in_list(std::string_view column) { return std::string(column) + " IN (SELECT value FROM json_each(?))"; }

std::string list_rows() { return "(SELECT value FROM json_each(?))"; }

std::string local_date_default() { return "(date('now', 'localtime'))"; }

std::string local_timestamp_default() { return "(strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime') || '000')"; }

std::string timestamp_type() { return "DATETIME"; }

// Stored as INTEGER 0 and 1, as ValueTraits<bool> binds them.
std::string boolean(bool v) { return v ? "1" : "0"; }

std::string is_true(std::string_view expr) { return std::string(expr) + " = " + boolean(true); }

std::string is_false(std::string_view expr) { return std::string(expr) + " = " + boolean(false); }

std::string is_not_true(std::string_view expr) {
  return is_false("COALESCE(" + std::string(expr) + ", " + boolean(false) + ")");
}

// Through a double, which holds every such integer exactly; ROUND first, as
// CAST alone truncates (0.29 * 100 is 28.999...).
std::string scaled_integer(std::string_view expr, unsigned places) {
  return "CAST(ROUND(CAST(" + std::string(expr) + " AS REAL) * 1" + std::string(places, '0') + ") AS INTEGER)";
}

std::string contains_text(std::string_view expr) { return "instr(CAST(" + std::string(expr) + " AS TEXT), ?) > 0"; }

// SQLite's LIKE already folds ASCII case.
std::string like_caseless(std::string_view expr, bool escaped) {
  return std::string(expr) + (escaped ? " LIKE ? ESCAPE '\\'" : " LIKE ?");
}

std::string ascii_caseless(std::string_view expr) { return std::string(expr) + " COLLATE NOCASE"; }

}  // namespace platform::sql
