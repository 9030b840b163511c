// The fee computation's fields of a document: the tables of amounts and
// rates, and the copies between a calculation, a fee note and an invoice.
#include "app/accounting/contabilita_documenti.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace novatrio::documenti {

using D = DocumentoOnorario;
using S = ImpostazioniContabilita;
using O = fee_calc::CalcOptions;

const AmountField kImporti[10] = {
    {"compenso_netto", "Compenso netto", &D::compenso_netto},
    {"rimborso_forfetario", "Rimborso forfetario", &D::rimborso_forfetario},
    {"compenso", "Compenso", &D::compenso},
    {"cassa", "Cassa forense", &D::cassa},
    {"imponibile", "Imponibile", &D::imponibile},
    {"iva", "IVA", &D::iva},
    {"spese", "Spese anticipate", &D::spese},
    {"subtotale", "Subtotale", &D::subtotale},
    {"ritenuta", "Ritenuta d'acconto", &D::ritenuta},
    {"totale", "Totale da pagare", &D::totale},
};

// The refund is a per cent of the net fee; the contribution and the
// withholding of the fee; VAT of the taxable amount.
const RateField kAliquote[4] = {
    {"rimborso_forfetario_percentuale", "Aliquota rimborso forfetario", &D::rimborso_forfetario_percentuale,
     &D::rimborso_forfetario, &D::compenso_netto, &S::rimborso_forfetario_percentuale_default, &O::rf_percent,
     &Switches::rimborso},
    {"cassa_percentuale", "Aliquota cassa forense", &D::cassa_percentuale, &D::cassa, &D::compenso,
     &S::cassa_forense_percentuale_default, &O::cassa_percent, &Switches::cassa},
    {"iva_percentuale", "Aliquota IVA", &D::iva_percentuale, &D::iva, &D::imponibile, &S::iva_percentuale_default,
     &O::iva_percent, &Switches::iva},
    {"ritenuta_percentuale", "Aliquota ritenuta d'acconto", &D::ritenuta_percentuale, &D::ritenuta, &D::compenso,
     &S::ritenuta_acconto_percentuale_default, &O::ritenuta_percent, &Switches::ritenuta},
};

Switches switches_of(const DocumentoOnorario& d) {
  auto was_on = [](const std::optional<Decimal>& amount, const std::optional<Decimal>& rate) {
    return amount && (amount->sign() != 0 || (rate && rate->is_zero()));
  };
  return {was_on(d.rimborso_forfetario, d.rimborso_forfetario_percentuale), was_on(d.cassa, d.cassa_percentuale),
          was_on(d.iva, d.iva_percentuale), was_on(d.ritenuta, d.ritenuta_percentuale)};
}

fee_calc::CalcOptions calc_options(const DocumentoOnorario& d, const Switches& use) {
  O o;
  o.split_payment = d.split_payment;
  o.use_rimborso = use.rimborso;
  o.use_cassa = use.cassa;
  o.use_iva = use.iva;
  o.use_ritenuta = use.ritenuta;
  for (const auto& r : kAliquote) o.*r.option = d.*r.member;
  return o;
}

void set_amounts(DocumentoOnorario& d, const fee_calc::CalcResult& r) {
  d.compenso_netto = r.compenso_netto;
  d.rimborso_forfetario = r.rimborso_forfetario;
  d.compenso = r.compenso;
  d.cassa = r.cassa;
  d.imponibile = r.imponibile;
  d.iva = r.iva;
  d.spese = r.spese;
  d.subtotale = r.subtotale;
  d.ritenuta = r.ritenuta;
  d.totale = r.totale;
}

void set_rates_used(DocumentoOnorario& d, const fee_calc::CalcOptions& o, const ImpostazioniContabilita& s) {
  for (const auto& r : kAliquote) {
    const auto& given = o.*r.option;
    d.*r.member = given ? given : (s.*r.fallback).value_or(Decimal(0));
  }
}

std::optional<Decimal> rate_behind(const DocumentoOnorario& d, const RateField& rate,
                                   const std::optional<Decimal>& preferred) {
  const auto& amount = d.*rate.amount;
  const auto& base = d.*rate.base;
  if (!amount || !base || !fits_column(*amount, Colonna::importo) || !fits_column(*base, Colonna::importo))
    return std::nullopt;
  static const Decimal hundred(100);
  // As the forward calculation computes it; both are in the columns' range, so
  // rounding to cents cannot run out of digits.
  auto gives = [&](const Decimal& p) {
    return fits_column(p, Colonna::percentuale) && fee_calc::round_amount(*base * p / hundred) == *amount;
  };
  if (preferred && gives(*preferred)) return preferred;
  if (base->is_zero()) return std::nullopt;
  const Decimal read_back = *amount * hundred / *base;
  if (!fits_column(read_back, Colonna::percentuale)) return std::nullopt;
  const Decimal p = fee_calc::round_amount(read_back);
  if (gives(p)) return p;
  return std::nullopt;
}

void fill_missing_rates(DocumentoOnorario& d, const ImpostazioniContabilita& s) {
  for (const auto& r : kAliquote)
    if (!(d.*r.member) && d.*r.amount) d.*r.member = rate_behind(d, r, s.*r.fallback);
}

Decimal importo_bollo() { return *Decimal::parse("2.00"); }

bool bollo_dovuto(const DocumentoOnorario& d, const ImpostazioniContabilita& s) {
  static const Decimal soglia = *Decimal::parse("77.47");
  const bool con_iva = regime_of(d, s) == RegimeFiscale::ordinario && d.iva && d.iva->sign() > 0;
  const Decimal importo =
      d.subtotale ? *d.subtotale : d.imponibile.value_or(Decimal(0)) + d.spese.value_or(Decimal(0));
  return !con_iva && importo > soglia;
}

void set_bollo(DocumentoOnorario& d, const ImpostazioniContabilita& s) {
  const bool applica = s.bollo_modalita == bollo_modalita::cliente || s.bollo_modalita == bollo_modalita::studio;
  if (applica && bollo_dovuto(d, s)) {
    d.imposta_bollo = importo_bollo();
    d.bollo_a_carico_cliente = s.bollo_modalita == bollo_modalita::cliente;
  } else {
    d.imposta_bollo.reset();
    d.bollo_a_carico_cliente = false;
  }
}

Decimal bollo_nel_totale(const DocumentoOnorario& d) {
  return d.imposta_bollo && d.bollo_a_carico_cliente ? *d.imposta_bollo : Decimal(0);
}

void set_amounts(DocumentoOnorario& d, const fee_calc::CalcResult& r, const ImpostazioniContabilita& s) {
  set_amounts(d, r);
  set_bollo(d, s);
  d.totale = *d.totale + bollo_nel_totale(d);
  if (!fits_column(*d.totale, Colonna::importo)) throw fee_calc::CalcError(fee_calc::too_large_message());
}

fee_calc::CalcResult calc_from_totale(const Decimal& totale, const Decimal& spese, const ImpostazioniContabilita& s,
                                      RegimeFiscale regime, const fee_calc::CalcOptions& o) {
  if (s.bollo_modalita == bollo_modalita::cliente) {
    const Decimal senza_bollo = totale - importo_bollo();
    if (senza_bollo.sign() > 0) {
      fee_calc::CalcResult r = fee_calc::_calc_from_totale(senza_bollo, spese, s, regime, o);
      DocumentoOnorario d;
      d.regime_fiscale = to_text(regime);
      set_amounts(d, r);
      if (bollo_dovuto(d, s)) return r;
    }
  }
  return fee_calc::_calc_from_totale(totale, spese, s, regime, o);
}

void apply_regime(DocumentoOnorario& d, RegimeFiscale regime) {
  d.regime_fiscale = to_text(regime);
  if (regime != RegimeFiscale::forfettario) return;
  d.iva_percentuale.reset();
  d.iva.reset();
  d.ritenuta_percentuale.reset();
  d.ritenuta.reset();
  d.split_payment = false;
}

void copy_fee_fields(const DocumentoOnorario& from, DocumentoOnorario& to) {
  to.persona_id = from.persona_id;
  to.pratica_id = from.pratica_id;
  to.descrizione = from.descrizione;
  for (const auto& a : kImporti) to.*a.member = from.*a.member;
  for (const auto& r : kAliquote) to.*r.member = from.*r.member;
  to.imposta_bollo = from.imposta_bollo;
  to.bollo_a_carico_cliente = from.bollo_a_carico_cliente;
  to.split_payment = from.split_payment;
  to.data_incasso = from.data_incasso;
  to.importo_incassato = from.importo_incassato;
  to.metodo_pagamento = from.metodo_pagamento;
  to.regime_fiscale = from.regime_fiscale;
}

namespace {

// "-1229.12" and the like, as every write leaves it: up to ten digits, a
// point and two decimals. Nothing for any other form.
std::optional<std::int64_t> canonical_cents(std::string_view t) {
  const bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  if (t.size() < 4 || t.size() > 13 || t[t.size() - 3] != '.') return std::nullopt;
  std::int64_t cents = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == t.size() - 3) continue;
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    cents = cents * 10 + (t[i] - '0');
  }
  return negative ? -cents : cents;
}

}  // namespace

std::optional<std::int64_t> stored_cents(const platform::sql::Value& v) {
  if (platform::sql::is_null(v)) return std::nullopt;
  const std::string text = platform::sql::value_as_text(v);
  if (auto fast = canonical_cents(text)) return fast;
  auto d = Decimal::parse(text);
  if (!d || !fits_column(*d, Colonna::importo)) return std::nullopt;
  return canonical_cents(d->to_fixed(2));
}

bool FieldErrors::has(std::string_view name) const {
  for (const auto& e : entries)
    if (e.name == name) return true;
  return false;
}

std::vector<std::string> FieldErrors::messages() const {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

jinja::Value FieldErrors::by_field() const {
  std::map<std::string, std::string> joined;
  for (const auto& e : entries) {
    if (e.name.empty()) continue;
    std::string& text = joined[e.name];
    text += (text.empty() ? "" : " ") + e.message;
  }
  jinja::Map m;
  for (auto& [name, text] : joined) m.set(name, std::move(text));
  return jinja::Value(std::move(m));
}

std::optional<Decimal> read_field(const platform::web::Request& req, std::string_view name, std::string_view label,
                                  Colonna column, FieldErrors& errors, Sign sign) {
  Typed t = read_typed(req.form_value(name), label, column);
  if (!t.error && sign == Sign::non_negative && t.value && t.value->sign() < 0) {
    t.value.reset();
    t.error = std::string("Il campo «") + std::string(label) + "» non può essere negativo.";
  }
  if (t.error) errors.add(std::string(name), std::move(*t.error));
  return t.value;
}

std::string input_text(const std::optional<Decimal>& v) {
  if (!v) return "";
  // The columns hold two decimals; a value read from a form may have more.
  const int places = std::clamp(-v->exponent(), 2, 12);
  return v->to_italian(places);
}

namespace {

template <class F>
void each_number_field(F&& f) {
  for (const auto& a : kImporti) f(a.name, a.member);
  for (const auto& r : kAliquote) f(r.name, r.member);
  f("importo_incassato", &DocumentoOnorario::importo_incassato);
}

}  // namespace

jinja::Value number_fields(const DocumentoOnorario& d) {
  jinja::Map m;
  each_number_field([&](const char* name, std::optional<Decimal> DocumentoOnorario::*member) {
    m.set(name, input_text(d.*member));
  });
  return jinja::Value(std::move(m));
}

jinja::Value number_fields(const platform::web::Request& typed) {
  jinja::Map m;
  each_number_field([&](const char* name, std::optional<Decimal> DocumentoOnorario::*) {
    m.set(name, typed.form_value(name).value_or(""));
  });
  return jinja::Value(std::move(m));
}

}  // namespace novatrio::documenti
