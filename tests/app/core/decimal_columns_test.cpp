// The decimal columns: the range of amounts and percentages, and the
// reading of a typed number for one of them.
#include <gtest/gtest.h>

#include "app/core/decimal_columns.h"

namespace {

// The edges of the columns: a value fits when it does once rounded to cents.
TEST(DecimalColumns, ReadTypedForAColumn) {
  using novatrio::Colonna;
  struct Case {
    std::optional<std::string> in;
    Colonna column;
    bool whole;
    const char* out;  // the value read, or "none"
    const char* error;  // the start of the message after «label», or ""
  };
  const Case cases[] = {
      {std::nullopt, Colonna::importo, false, "none", ""},
      {"  ", Colonna::importo, false, "none", ""},
      {"9.999.999.999,99", Colonna::importo, false, "9999999999.99", ""},
      {"9999999999.994", Colonna::importo, false, "9999999999.994", ""},
      {"-9999999999,99", Colonna::importo, false, "-9999999999.99", ""},
      {"9999999999.995", Colonna::importo, false, "none", "supera l'importo massimo gestito (9.999.999.999,99)."},
      {"-1e10", Colonna::importo, false, "none", "è sotto l'importo minimo gestito (-9.999.999.999,99)."},
      {"1,2,3", Colonna::importo, false, "none", "non è un importo valido."},
      {"999,99", Colonna::percentuale, false, "999.99", ""},
      {"999.995", Colonna::percentuale, false, "none", "supera la percentuale massima gestita (999,99)."},
      {"venti", Colonna::percentuale, false, "none", "non è una percentuale valida."},
      {"25.000", Colonna::importo, true, "25000", ""},
      {"25.000,00", Colonna::importo, true, "25000.00", ""},
      {"25000,5", Colonna::importo, true, "none", "va indicato in euro interi, senza decimali."},
  };
  for (const auto& c : cases) {
    auto t = novatrio::read_typed(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt, "Campo", c.column, c.whole);
    const std::string in = c.in.value_or("<none>");
    EXPECT_EQ(t.value ? t.value->to_string() : "none", c.out) << in;
    EXPECT_EQ(t.error.value_or(""), *c.error ? std::string("Il campo «Campo» ") + c.error : "") << in;
  }
}

}  // namespace
