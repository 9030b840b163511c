#pragma once
// The decimal columns every area stores (amounts and percentages): their
// range, and the reading of a number typed into a form for one of them.
#include <optional>
#include <string>
#include <string_view>

#include "platform/money/decimal.h"

namespace novatrio {

using platform::money::Decimal;

// The decimal columns: amounts of 12 digits, 2 after the point; percentages
// of 5 digits, 2 after the point.
enum class Colonna { importo, percentuale };
// Whether `v` fits the column once brought to two places as it is stored.
bool fits_column(const Decimal& v, Colonna c);
// The largest value the column holds, as the pages write it ("9.999.999.999,99").
std::string column_max_text(Colonna c);

// A number typed into a form field for a decimal column: nothing when the
// field is absent or blank; otherwise the value read the Italian way
// (Decimal::parse_form), or an Italian message naming the field by `label`
// when it cannot be read or does not fit the column. `whole`: a field of
// whole units (a lone dot groups thousands, and decimals other than zeros
// are refused).
struct Typed {
  std::optional<Decimal> value;
  std::optional<std::string> error;
};
Typed read_typed(std::optional<std::string_view> text, std::string_view label, Colonna column, bool whole = false);

}  // namespace novatrio
