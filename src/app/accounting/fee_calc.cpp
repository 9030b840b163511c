#include "app/accounting/fee_calc.h"

namespace novatrio::fee_calc {

namespace {

const Decimal& hundred() {
  static const Decimal h(100);
  return h;
}

struct Fractions {
  Decimal prf, pcassa, piva, prit;
};

// Each percentage: the document's own when given, else the settings default.
Fractions chosen_fractions(const ImpostazioniContabilita& s, const CalcOptions& o) {
  auto pick = [](const std::optional<Decimal>& given, const std::optional<Decimal>& fallback) {
    return _percent_to_fraction(given ? given : fallback);
  };
  return {pick(o.rf_percent, s.rimborso_forfetario_percentuale_default),
          pick(o.cassa_percent, s.cassa_forense_percentuale_default),
          pick(o.iva_percent, s.iva_percentuale_default),
          pick(o.ritenuta_percent, s.ritenuta_acconto_percentuale_default)};
}

}  // namespace

std::optional<Decimal> _to_decimal(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return Decimal::parse_form(*text);
}

Decimal _percent_to_fraction(const std::optional<Decimal>& value) {
  if (!value) return Decimal(0);
  return *value / hundred();
}

Decimal _percent_to_fraction(std::string_view text) {
  auto d = Decimal::parse(text);
  if (!d) return Decimal(0);
  return *d / hundred();
}

std::string too_large_message() {
  return "un importo supera l'importo massimo gestito (" + column_max_text(Colonna::importo) + ")";
}

Decimal round_amount(const Decimal& x) { return x.quantize(-2, platform::money::Rounding::HalfEven); }

namespace {

// Every amount of a result must fit its column to be stored or shown.
void check_columns(const CalcResult& r) {
  for (const Decimal* a : {&r.compenso_netto, &r.rimborso_forfetario, &r.compenso, &r.cassa, &r.imponibile, &r.spese,
                           &r.subtotale, &r.totale})
    if (!fits_column(*a, Colonna::importo)) throw CalcError(too_large_message());
  for (const auto* a : {&r.iva, &r.ritenuta})
    if (*a && !fits_column(**a, Colonna::importo)) throw CalcError(too_large_message());
}

CalcResult forward(const Decimal& compenso_netto, const Decimal& spese, const ImpostazioniContabilita& settings,
                   RegimeFiscale regime, const CalcOptions& o) {
  const bool ordinario = regime == RegimeFiscale::ordinario;
  Fractions f = chosen_fractions(settings, o);
  if (!ordinario) f.piva = f.prit = Decimal(0);
  const Decimal zero = round_amount(Decimal(0));

  CalcResult r;
  r.rimborso_forfetario = o.use_rimborso ? round_amount(compenso_netto * f.prf) : zero;
  r.compenso = round_amount(compenso_netto + r.rimborso_forfetario);
  r.cassa = o.use_cassa ? round_amount(r.compenso * f.pcassa) : zero;
  r.imponibile = round_amount(r.compenso + r.cassa);
  if (ordinario) {
    r.iva = o.use_iva ? round_amount(r.imponibile * f.piva) : zero;
    r.ritenuta = o.use_ritenuta ? round_amount(r.compenso * f.prit) : zero;
  }
  r.subtotale = round_amount(r.imponibile + spese);
  if (!ordinario)
    r.totale = r.subtotale;
  else if (o.split_payment)
    r.totale = round_amount(r.subtotale - *r.ritenuta);
  else
    r.totale = round_amount(r.subtotale + *r.iva - *r.ritenuta);
  r.compenso_netto = round_amount(compenso_netto);
  r.spese = round_amount(spese);
  return r;
}

}  // namespace

CalcResult _calc_from_compenso_netto(const Decimal& compenso_netto, const Decimal& spese,
                                     const ImpostazioniContabilita& settings, RegimeFiscale regime,
                                     const CalcOptions& o) {
  CalcResult r;
  try {
    r = forward(compenso_netto, spese, settings, regime, o);
  } catch (const platform::money::DecimalError&) {  // beyond even the arithmetic's 28 digits
    throw CalcError(too_large_message());
  }
  check_columns(r);
  return r;
}

CalcResult _calc_from_totale(const Decimal& totale, const Decimal& spese, const ImpostazioniContabilita& settings,
                             RegimeFiscale regime, const CalcOptions& o) try {
  const Fractions f = chosen_fractions(settings, o);
  const Decimal one(1);
  const Decimal R = o.use_rimborso ? one + f.prf : one;
  const Decimal C = o.use_cassa ? one + f.pcassa : one;
  const Decimal base = totale - spese;

  if (regime == RegimeFiscale::forfettario) {
    const Decimal d = R * C;
    if (d.is_zero()) throw CalcError(kFlatRateDivisorZero);
    CalcOptions forward;
    forward.use_rimborso = o.use_rimborso;
    forward.use_cassa = o.use_cassa;
    forward.use_iva = forward.use_ritenuta = false;
    forward.rf_percent = o.rf_percent;
    forward.cassa_percent = o.cassa_percent;
    return _calc_from_compenso_netto(round_amount(base / d), spese, settings, regime, forward);
  }

  const Decimal i = o.use_iva ? f.piva : Decimal(0);
  const Decimal w = o.use_ritenuta ? f.prit : Decimal(0);
  const Decimal d = o.split_payment ? R * (C - w) : R * (C * (one + i) - w);
  if (d.is_zero()) throw CalcError(kOrdinaryDivisorZero);
  return _calc_from_compenso_netto(round_amount(base / d), spese, settings, regime, o);
} catch (const platform::money::DecimalError&) {
  throw CalcError(too_large_message());
}

}  // namespace novatrio::fee_calc
