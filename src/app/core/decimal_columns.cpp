#include "app/core/decimal_columns.h"

#include <cctype>

namespace novatrio {

namespace {
// Ten and three digits before the point. A value from half a cent past the
// largest one up rounds out of the column (half to even: 9999999999.995
// gives 10000000000.00).
const Decimal& column_max(Colonna c) {
  static const Decimal importo = *Decimal::parse("9999999999.99"), percentuale = *Decimal::parse("999.99");
  return c == Colonna::importo ? importo : percentuale;
}
}  // namespace

bool fits_column(const Decimal& v, Colonna c) {
  static const Decimal half_cent = *Decimal::parse("0.005");
  return v.abs() < column_max(c) + half_cent;
}

std::string column_max_text(Colonna c) { return column_max(c).to_italian(2); }

Typed read_typed(std::optional<std::string_view> text, std::string_view label, Colonna column, bool whole) {
  if (!text) return {};
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  if (t.empty()) return {};
  const std::string field = std::string("Il campo «") + std::string(label) + "» ";
  const bool importo = column == Colonna::importo;
  auto v = Decimal::parse_form(t, whole);
  if (!v) return {std::nullopt, field + (importo ? "non è un importo valido." : "non è una percentuale valida.")};
  if (!fits_column(*v, column)) {
    const std::string max = column_max_text(column);
    if (v->sign() < 0) {
      const char* below = importo ? "è sotto l'importo minimo gestito (-" : "è sotto la percentuale minima gestita (-";
      return {std::nullopt, field + below + max + ")."};
    }
    const char* above = importo ? "supera l'importo massimo gestito (" : "supera la percentuale massima gestita (";
    return {std::nullopt, field + above + max + ")."};
  }
  // In range, so rounding to whole units cannot run out of digits.
  if (whole && *v != v->quantize(0)) return {std::nullopt, field + "va indicato in euro interi, senza decimali."};
  return {v, std::nullopt};
}

}  // namespace novatrio
