#include "app/accounting/note_credito.h"

#include <algorithm>

#include "app/accounting/contabilita_documenti.h"
#include "app/accounting/fee_calc.h"

namespace novatrio::note_credito {

using platform::sql::Session;

namespace {
Decimal amount(const std::optional<Decimal>& v) { return v.value_or(Decimal(0)); }
Decimal at_least_zero(const Decimal& v) { return v.sign() < 0 ? Decimal(0) : v; }
}  // namespace

Decimal totale_senza_bollo(const DocumentoOnorario& d) { return amount(d.totale) - documenti::bollo_nel_totale(d); }

std::vector<DocumentoOnorario> note_of(Session& db, std::int64_t fattura_id) {
  return documenti_onorari_table().select(db, "WHERE tipo = ? AND documento_origine_id = ? ORDER BY id",
                                          std::string(documento_tipo::nota_credito), fattura_id);
}

Residuo residuo(Session& db, const DocumentoOnorario& fattura) {
  Residuo r{amount(fattura.compenso_netto), amount(fattura.spese), totale_senza_bollo(fattura)};
  for (const auto& n : note_of(db, fattura.id)) {
    r.compenso_netto -= amount(n.compenso_netto);
    r.spese -= amount(n.spese);
    r.totale -= totale_senza_bollo(n);
  }
  r.compenso_netto = at_least_zero(r.compenso_netto);
  r.spese = at_least_zero(r.spese);
  r.totale = at_least_zero(r.totale);
  return r;
}

std::map<std::int64_t, std::int64_t> stornato_cents(Session& db) {
  std::map<std::int64_t, std::int64_t> out;
  for (const auto& row : db.query("SELECT documento_origine_id, totale FROM documenti_onorari WHERE tipo = ? AND "
                                  "documento_origine_id IS NOT NULL",
                                  std::string(documento_tipo::nota_credito)))
    if (auto c = documenti::stored_cents(row.value(1))) out[row.get<std::int64_t>(0)] += *c;
  return out;
}

DocumentoOnorario nota_di(const DocumentoOnorario& fattura, const Decimal& netto, const Decimal& spese, bool intera,
                          const ImpostazioniContabilita& settings) {
  DocumentoOnorario n;
  n.tipo = documento_tipo::nota_credito;
  const RegimeFiscale regime = regime_of(fattura, settings);
  if (intera) {
    // The invoice's own figures: whatever made them, the note cancels them exactly.
    documenti::copy_fee_fields(fattura, n);
    n.data_incasso.reset();
    n.importo_incassato.reset();
  } else {
    n.persona_id = fattura.persona_id;
    n.pratica_id = fattura.pratica_id;
    n.split_payment = fattura.split_payment;
    n.metodo_pagamento = fattura.metodo_pagamento;
    DocumentoOnorario rates = fattura;
    documenti::fill_missing_rates(rates, settings);
    for (const auto& r : documenti::kAliquote) n.*r.member = rates.*r.member;
    const fee_calc::CalcOptions o = documenti::calc_options(rates, documenti::switches_of(fattura));
    // The stamp duty as the invoice carried it, whatever the settings say today.
    ImpostazioniContabilita bollo = settings;
    bollo.bollo_modalita = !fattura.imposta_bollo                ? bollo_modalita::no
                           : fattura.bollo_a_carico_cliente ? bollo_modalita::cliente
                                                            : bollo_modalita::studio;
    n.regime_fiscale = to_text(regime);
    documenti::set_amounts(n, fee_calc::_calc_from_compenso_netto(netto, spese, settings, regime, o), bollo);
  }
  documenti::apply_regime(n, regime);
  n.documento_origine_id = fattura.id;
  return n;
}

}  // namespace novatrio::note_credito
