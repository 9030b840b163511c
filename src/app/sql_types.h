#pragma once
// How the app's own value types are stored: dates as ISO text.
#include "platform/sql/value.h"
#include "platform/util/time.h"

template <>
struct platform::sql::ValueTraits<platform::util::Date> {
  static constexpr std::string_view sql_type = "DATE";
  static Value to_value(const platform::util::Date& d) { return platform::util::to_iso(d); }
  static platform::util::Date from_value(const Value& v) {
    std::string text = value_as_text(v);
    // SQLite may hand back a date-time text for a DATE column written by others.
    if (auto d = platform::util::parse_iso_date(text.substr(0, 10))) return *d;
    throw Error(kMismatch, "data non valida: " + text);
  }
};
