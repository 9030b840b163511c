#pragma once
// The fee arithmetic of a lawyer's document: from the net fee forward to the
// total the client pays, and from a total back to the net fee. Exact decimals
// throughout; every amount is rounded to cents, half to even.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/accounting/models_contabilita.h"
#include "platform/money/decimal.h"

namespace novatrio::fee_calc {

using platform::money::Decimal;

// Lenient reader of a typed number, the Italian way (Decimal::parse_form):
// "1.000,00" and "1.234.567" group thousands, "15,5" and "10.555" have a
// decimal separator; nothing when it cannot be read. The digits are kept as
// typed: no rounding happens here.
std::optional<Decimal> _to_decimal(std::optional<std::string_view> text);

// Per cent to fraction (22.00 -> 0.22); nothing counts as 0.
Decimal _percent_to_fraction(const std::optional<Decimal>& value);
// A value that is not yet a decimal goes through its decimal text; unreadable is 0.
Decimal _percent_to_fraction(std::string_view text);

// r2: two places, half to even.
Decimal round_amount(const Decimal& x);

// The ten amounts of a calculation. `iva` and `ritenuta` are empty in the
// flat-rate regime; everything else always has two decimals.
struct CalcResult {
  Decimal compenso_netto;
  Decimal rimborso_forfetario;
  Decimal compenso;
  Decimal cassa;
  Decimal imponibile;
  std::optional<Decimal> iva;
  Decimal spese;
  Decimal subtotale;
  std::optional<Decimal> ritenuta;
  Decimal totale;
};

// The optional arguments of both calculations. A percentage left empty takes
// the settings default (an empty default is 0 per cent); a given 0 stays 0.
struct CalcOptions {
  bool split_payment = false;
  bool use_rimborso = true;
  bool use_cassa = true;
  bool use_iva = true;
  bool use_ritenuta = true;
  std::optional<Decimal> rf_percent;
  std::optional<Decimal> cassa_percent;
  std::optional<Decimal> iva_percent;
  std::optional<Decimal> ritenuta_percent;
};

// Both calculations' refusal; what() is the message for the user.
class CalcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kFlatRateDivisorZero =
    "Impossibile calcolare: verificare le percentuali di rimborso e cassa nelle impostazioni.";
// Worded exactly as the office's reference text has it ("les").
inline constexpr const char* kOrdinaryDivisorZero =
    "Impossibile calcolare: verificare les percentuali di rimborso, cassa, IVA e ritenuta nelle impostazioni.";

// A result (or an input) beyond the money columns.
std::string too_large_message();

// Forward: fails only with an amount beyond the money columns.
CalcResult _calc_from_compenso_netto(const Decimal& compenso_netto, const Decimal& spese,
                                     const ImpostazioniContabilita& settings, RegimeFiscale regime,
                                     const CalcOptions& options = {});

// Backward: finds the net fee (rounded to cents) whose forward total is
// nearest the one asked, and returns that forward result; its total may be a
// few cents off. Throws CalcError when the divisor is zero, or with an
// amount beyond the money columns.
CalcResult _calc_from_totale(const Decimal& totale, const Decimal& spese, const ImpostazioniContabilita& settings,
                             RegimeFiscale regime, const CalcOptions& options = {});

}  // namespace novatrio::fee_calc
