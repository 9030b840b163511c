// The fee arithmetic: the number readers and both calculations against the
// office's worked examples.
#include <gtest/gtest.h>

#include "app/accounting/fee_calc.h"

namespace {

using novatrio::ImpostazioniContabilita;
using novatrio::RegimeFiscale;
using novatrio::fee_calc::CalcOptions;
using novatrio::fee_calc::CalcResult;
using platform::money::Decimal;
namespace fc = novatrio::fee_calc;

constexpr RegimeFiscale kOrd = RegimeFiscale::ordinario;
constexpr RegimeFiscale kFlat = RegimeFiscale::forfettario;

Decimal dec(const char* s) { return *Decimal::parse(s); }

ImpostazioniContabilita office_defaults() {
  ImpostazioniContabilita s;
  s.rimborso_forfetario_percentuale_default = dec("15.00");
  s.cassa_forense_percentuale_default = dec("4.00");
  s.iva_percentuale_default = dec("22.00");
  s.ritenuta_acconto_percentuale_default = dec("20.00");
  return s;
}

std::string text(const std::optional<Decimal>& d) { return d ? d->to_string() : "empty"; }

// The ten amounts as Python would print them, so the scale is checked too.
std::vector<std::string> amounts(const CalcResult& r) {
  return {r.compenso_netto.to_string(), r.rimborso_forfetario.to_string(), r.compenso.to_string(),
          r.cassa.to_string(),          r.imponibile.to_string(),          text(r.iva),
          r.spese.to_string(),          r.subtotale.to_string(),           text(r.ritenuta),
          r.totale.to_string()};
}

CalcOptions opts(std::function<void(CalcOptions&)> f) {
  CalcOptions o;
  f(o);
  return o;
}

// ---- readers ----

TEST(FeeCalcReaders, ToDecimal) {
  struct Case {
    std::optional<std::string> in;
    const char* out;  // Python str() of the result, or "none"
  };
  const Case cases[] = {
      {std::nullopt, "none"}, {"", "none"},         {"   ", "none"},      {"15,5", "15.5"},
      {" 15.5 ", "15.5"},     {"12.50", "12.50"},   {"1.234,5", "1234.5"}, {"1.234,56", "1234.56"},
      {"1.000,00", "1000.00"}, {"1.229,12", "1229.12"}, {"1.234.567", "1234567"}, {"10.555", "10.555"},
      {"1000.5", "1000.5"},   {"1000,50", "1000.50"}, {"25.000", "25.000"}, {"1.22,5", "none"},
      {"1 000", "none"},      {"abc", "none"},      {"12abc", "none"},    {"-3", "-3"},
      {"+2,50", "2.50"},      {"1e3", "1E+3"},      {"1,5E-2", "0.015"},  {"5.", "5"},
      {",5", "0.5"},          {"1e", "none"},       {"NaN", "none"},      {"Infinity", "none"},
      {"-", "none"},          {".", "none"},        {"\t7\n", "7"},       {"0.125", "0.125"},
  };
  for (const auto& c : cases) {
    auto got = fc::_to_decimal(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt);
    EXPECT_EQ(got ? got->to_string() : "none", c.out) << "input: " << c.in.value_or("<none>");
  }
}

TEST(FeeCalcReaders, PercentToFraction) {
  EXPECT_EQ(fc::_percent_to_fraction(std::optional<Decimal>{}).to_string(), "0");
  EXPECT_EQ(fc::_percent_to_fraction(dec("22.00")).to_string(), "0.22");
  EXPECT_EQ(fc::_percent_to_fraction(dec("15.5")).to_string(), "0.155");
  EXPECT_EQ(fc::_percent_to_fraction(dec("-100")).to_string(), "-1");
  EXPECT_EQ(fc::_percent_to_fraction(std::string_view("4")).to_string(), "0.04");
  EXPECT_EQ(fc::_percent_to_fraction(std::string_view("quattro")).to_string(), "0");
}

// ---- forward ----

struct ForwardCase {
  const char* name;
  RegimeFiscale regime;
  const char* netto;
  const char* spese;
  CalcOptions options;
  std::vector<std::string> expected;  // netto, rimborso, compenso, cassa, imponibile, iva, spese, subtotale, ritenuta, totale
};

TEST(FeeCalcForward, WorkedExamples) {
  const ForwardCase cases[] = {
      {"ordinary, no expenses", kOrd, "1000.00", "0.00", {},
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "263.12", "0.00", "1196.00", "230.00", "1229.12"}},
      {"ordinary, expenses 100", kOrd, "1000.00", "100.00", {},
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "263.12", "100.00", "1296.00", "230.00", "1329.12"}},
      {"ordinary, split payment", kOrd, "1000.00", "0.00", opts([](auto& o) { o.split_payment = true; }),
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "263.12", "0.00", "1196.00", "230.00", "966.00"}},
      {"flat-rate, expenses 100", kFlat, "1000.00", "100.00", {},
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "empty", "100.00", "1296.00", "empty", "1296.00"}},
      {"ordinary, refund off", kOrd, "1000.00", "0.00", opts([](auto& o) { o.use_rimborso = false; }),
       {"1000.00", "0.00", "1000.00", "40.00", "1040.00", "228.80", "0.00", "1040.00", "200.00", "1068.80"}},
      {"ordinary, contribution and VAT off", kOrd, "1000.00", "0.00",
       opts([](auto& o) { o.use_cassa = o.use_iva = false; }),
       {"1000.00", "150.00", "1150.00", "0.00", "1150.00", "0.00", "0.00", "1150.00", "230.00", "920.00"}},
      {"ordinary, withholding off", kOrd, "1000.00", "0.00", opts([](auto& o) { o.use_ritenuta = false; }),
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "263.12", "0.00", "1196.00", "0.00", "1459.12"}},
      {"ordinary, refund 15.045 rounds to 15.04", kOrd, "100.30", "0.00", {},
       {"100.30", "15.04", "115.34", "4.61", "119.95", "26.39", "0.00", "119.95", "23.07", "123.27"}},
      {"expenses 10.555 round half to even", kOrd, "100.00", "10.555", {},
       {"100.00", "15.00", "115.00", "4.60", "119.60", "26.31", "10.56", "130.16", "23.00", "133.47"}},
      {"net fee given with three places is reported rounded", kOrd, "100.305", "0", {},
       {"100.30", "15.05", "115.36", "4.61", "119.97", "26.39", "0.00", "119.97", "23.07", "123.29"}},
      {"flat-rate ignores the VAT and withholding switches", kFlat, "1000.00", "100.00",
       opts([](auto& o) { o.use_iva = o.use_ritenuta = false; }),
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "empty", "100.00", "1296.00", "empty", "1296.00"}},
      {"flat-rate ignores split payment", kFlat, "1000.00", "100.00", opts([](auto& o) { o.split_payment = true; }),
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "empty", "100.00", "1296.00", "empty", "1296.00"}},
      {"negative net fee", kOrd, "-40.68", "150.00", {},
       {"-40.68", "-6.10", "-46.78", "-1.87", "-48.65", "-10.70", "150.00", "101.35", "-9.36", "100.01"}},
  };
  const auto settings = office_defaults();
  for (const auto& c : cases)
    EXPECT_EQ(amounts(fc::_calc_from_compenso_netto(dec(c.netto), dec(c.spese), settings, c.regime, c.options)),
              c.expected)
        << c.name;
}

// Which percentage is used: the document's own when given (0 included), the
// settings default otherwise, 0 when that is empty too.
TEST(FeeCalcForward, PercentageChoice) {
  ImpostazioniContabilita empty;  // all four defaults null
  const auto defaults = office_defaults();
  struct Case {
    const char* name;
    const ImpostazioniContabilita* settings;
    CalcOptions options;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"all defaults empty, none given", &empty, {},
       {"1000.00", "0.00", "1000.00", "0.00", "1000.00", "0.00", "100.00", "1100.00", "0.00", "1100.00"}},
      {"defaults empty, percentages given", &empty,
       opts([](auto& o) {
         o.rf_percent = dec("15");
         o.cassa_percent = dec("4");
         o.iva_percent = dec("22");
         o.ritenuta_percent = dec("20");
       }),
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "263.12", "100.00", "1296.00", "230.00", "1329.12"}},
      {"refund given as 0 does not fall back", &defaults, opts([](auto& o) { o.rf_percent = dec("0"); }),
       {"1000.00", "0.00", "1000.00", "40.00", "1040.00", "228.80", "100.00", "1140.00", "200.00", "1168.80"}},
      {"VAT given as 0.00 does not fall back", &defaults, opts([](auto& o) { o.iva_percent = dec("0.00"); }),
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "0.00", "100.00", "1296.00", "230.00", "1066.00"}},
      {"given VAT 10 overrides 22", &defaults, opts([](auto& o) { o.iva_percent = dec("10"); }),
       {"1000.00", "150.00", "1150.00", "46.00", "1196.00", "119.60", "100.00", "1296.00", "230.00", "1185.60"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(amounts(fc::_calc_from_compenso_netto(dec("1000.00"), dec("100.00"), *c.settings, kOrd, c.options)),
              c.expected)
        << c.name;
}

// ---- backward ----

TEST(FeeCalcBackward, WorkedExamples) {
  struct Case {
    const char* name;
    RegimeFiscale regime;
    const char* totale;
    const char* spese;
    CalcOptions options;
    const char* netto;
    const char* totale_result;
    const char* iva;
    const char* ritenuta;
  };
  const Case cases[] = {
      {"ordinary, total 1229.12", kOrd, "1229.12", "0.00", {}, "1000.00", "1229.12", "263.12", "230.00"},
      {"ordinary, total 1500 with expenses 50", kOrd, "1500.00", "50.00", {}, "1179.71", "1500.02", "310.41",
       "271.33"},
      {"ordinary, split payment", kOrd, "1000.00", "0.00", opts([](auto& o) { o.split_payment = true; }), "1035.20",
       "1000.00", "272.38", "238.10"},
      {"flat-rate, total 1296 with expenses 100", kFlat, "1296.00", "100.00", {}, "1000.00", "1296.00", "empty",
       "empty"},
      {"ordinary, expenses above the total", kOrd, "100.00", "150.00", {}, "-40.68", "100.01", "-10.70", "-9.36"},
      {"ordinary, total 0", kOrd, "0.00", "0.00", {}, "0.00", "0.00", "0.00", "0.00"},
      {"ordinary, switches carried to the forward step", kOrd, "1068.80", "0.00",
       opts([](auto& o) { o.use_rimborso = false; }), "1000.00", "1068.80", "228.80", "200.00"},
      {"flat-rate drops a given VAT and withholding", kFlat, "1196.00", "0.00",
       opts([](auto& o) {
         o.iva_percent = dec("22");
         o.ritenuta_percent = dec("20");
         o.split_payment = true;
       }),
       "1000.00", "1196.00", "empty", "empty"},
  };
  const auto settings = office_defaults();
  for (const auto& c : cases) {
    CalcResult r = fc::_calc_from_totale(dec(c.totale), dec(c.spese), settings, c.regime, c.options);
    EXPECT_EQ(r.compenso_netto.to_string(), c.netto) << c.name;
    EXPECT_EQ(r.totale.to_string(), c.totale_result) << c.name;
    EXPECT_EQ(text(r.iva), c.iva) << c.name;
    EXPECT_EQ(text(r.ritenuta), c.ritenuta) << c.name;
  }
}

TEST(FeeCalcBackward, FirstRowIsTheForwardResult) {
  const auto settings = office_defaults();
  EXPECT_EQ(amounts(fc::_calc_from_totale(dec("1229.12"), dec("0.00"), settings, kOrd)),
            amounts(fc::_calc_from_compenso_netto(dec("1000.00"), dec("0.00"), settings, kOrd)));
  auto zero = amounts(fc::_calc_from_totale(dec("0.00"), dec("0.00"), settings, kOrd));
  for (const auto& a : zero) EXPECT_EQ(a, "0.00");
}

// A result beyond the money columns cannot be stored: both calculations
// refuse it with a message, never with the arithmetic's own error.
TEST(FeeCalcBounds, ResultsBeyondTheColumnsAreRefused) {
  const auto settings = office_defaults();
  const std::string message = "un importo supera l'importo massimo gestito (9.999.999.999,99)";
  struct Case {
    const char* name;
    std::function<CalcResult()> run;
    bool refused;
  };
  const Case cases[] = {
      {"forward, total just fits", [&] { return fc::_calc_from_compenso_netto(dec("8000000000"), dec("0"), settings, kOrd); }, false},
      {"forward, total beyond", [&] { return fc::_calc_from_compenso_netto(dec("8200000000"), dec("0"), settings, kOrd); }, true},
      {"forward, expenses beyond", [&] { return fc::_calc_from_compenso_netto(dec("1"), dec("1e10"), settings, kOrd); }, true},
      {"forward, beyond the arithmetic", [&] { return fc::_calc_from_compenso_netto(dec("1e30"), dec("0"), settings, kOrd); }, true},
      {"backward, 1e27", [&] { return fc::_calc_from_totale(dec("1e27"), dec("0"), settings, kOrd); }, true},
      {"backward, flat rate", [&] { return fc::_calc_from_totale(dec("1e11"), dec("0"), settings, kFlat); }, true},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      EXPECT_FALSE(c.refused) << c.name;
    } catch (const fc::CalcError& e) {
      EXPECT_TRUE(c.refused) << c.name;
      EXPECT_EQ(e.what(), message) << c.name;
    }
  }
}

TEST(FeeCalcBackward, ZeroDivisorIsRefusedWithItsMessage) {
  const auto settings = office_defaults();
  struct Case {
    const char* name;
    RegimeFiscale regime;
    CalcOptions options;
    const char* message;
  };
  const Case cases[] = {
      {"ordinary: no contribution, no VAT, withholding 100", kOrd,
       opts([](auto& o) {
         o.use_cassa = o.use_iva = false;
         o.ritenuta_percent = dec("100");
       }),
       "Impossibile calcolare: verificare les percentuali di rimborso, cassa, IVA e ritenuta nelle impostazioni."},
      {"ordinary split: contribution equal to the withholding", kOrd,
       opts([](auto& o) {
         o.split_payment = true;
         o.cassa_percent = dec("0");
         o.ritenuta_percent = dec("100");
       }),
       "Impossibile calcolare: verificare les percentuali di rimborso, cassa, IVA e ritenuta nelle impostazioni."},
      {"ordinary: refund -100", kOrd, opts([](auto& o) { o.rf_percent = dec("-100"); }),
       "Impossibile calcolare: verificare les percentuali di rimborso, cassa, IVA e ritenuta nelle impostazioni."},
      {"flat-rate: refund -100", kFlat, opts([](auto& o) { o.rf_percent = dec("-100"); }),
       "Impossibile calcolare: verificare le percentuali di rimborso e cassa nelle impostazioni."},
      {"flat-rate: contribution -100", kFlat, opts([](auto& o) { o.cassa_percent = dec("-100.00"); }),
       "Impossibile calcolare: verificare le percentuali di rimborso e cassa nelle impostazioni."},
  };
  for (const auto& c : cases) {
    try {
      fc::_calc_from_totale(dec("1000.00"), dec("0.00"), settings, c.regime, c.options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const fc::CalcError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // A switched-off refund does not make the flat-rate divisor zero.
  EXPECT_NO_THROW(fc::_calc_from_totale(dec("1000.00"), dec("0.00"), settings, kFlat,
                                        opts([](auto& o) {
                                          o.use_rimborso = false;
                                          o.rf_percent = dec("-100");
                                        })));
}

}  // namespace
