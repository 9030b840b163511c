#pragma once
// How the app's own value types are stored: dates as ISO text, money as
// fixed two-decimal text.
#include "platform/money/decimal.h"
#include "platform/sql/value.h"
#include "platform/util/time.h"

template <>
struct platform::sql::ValueTraits<platform::util::Date> {
  static constexpr std::string_view sql_type = "DATE";
  static constexpr ColumnKind column_kind = ColumnKind::Date;
  static Value to_value(const platform::util::Date& d) { return platform::util::to_iso(d); }
  static platform::util::Date from_value(const Value& v) {
    std::string text = value_as_text(v);
    // SQLite may hand back a date-time text for a DATE column written by others.
    if (auto d = platform::util::parse_iso_date(text.substr(0, 10))) return *d;
    throw Error(kMismatch, "data non valida: " + text);
  }
};

// TEXT, not NUMERIC: SQLite would turn '12.50' into the real 12.5.
template <>
struct platform::sql::ValueTraits<platform::money::Decimal> {
  static constexpr std::string_view sql_type = "VARCHAR(20)";
  static Value to_value(const platform::money::Decimal& d) { return d.to_fixed(2); }
  static platform::money::Decimal from_value(const Value& v) {
    std::string text = value_as_text(v);
    if (auto d = platform::money::Decimal::parse(text)) return *d;
    throw Error(kMismatch, "importo non valido: " + text);
  }
};
