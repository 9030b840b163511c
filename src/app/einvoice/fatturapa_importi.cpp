// The figures of the file: its lines and summaries from the stored amounts,
// and the check that what the file states adds up to the stored invoice.
#include <algorithm>

#include "app/einvoice/fatturapa.h"
#include "app/einvoice/fatturapa_detail.h"
#include "app/accounting/fee_calc.h"

namespace novatrio::fatturapa::detail {

namespace {

constexpr const char* kZero = "0.00";
// The flat-rate regime's nature, and the law the summary must name for it.
constexpr const char* kNaturaForfettario = "N2.2";
constexpr const char* kRiferimentoForfettario =
    "Operazione senza IVA ai sensi dell'art. 1, commi 54-89, L. 190/2014 - regime forfettario";

Decimal zero() { return fee_calc::round_amount(Decimal(0)); }

std::string euro(const Decimal& v) { return v.to_italian(2) + " €"; }

}  // namespace

Importi importi(const DocumentoOnorario& d, const ImpostazioniContabilita& settings) {
  Importi out;
  out.regime = regime_of(d, settings);
  const bool forfettario = out.regime == RegimeFiscale::forfettario;
  auto rate = aliquota_iva(d, settings);
  std::string aliquota = rate ? format_decimal(rate) : kZero;
  std::string natura_compenso = rate ? "" : forfettario ? kNaturaForfettario : "N4";
  std::string natura_spese = forfettario ? kNaturaForfettario : "N4";
  out.ritenuta = !forfettario && has_ritenuta(d);
  out.scissione = d.split_payment;
  const struct {
    const char* descrizione;
    const std::optional<Decimal>& importo;
    std::string aliquota, natura;
    bool ritenuta;
  } candidates[] = {
      {"Compenso professionale", d.compenso_netto, aliquota, natura_compenso, out.ritenuta},
      {"Rimborso spese forfetario", d.rimborso_forfetario, aliquota, natura_compenso, out.ritenuta},
      {"Contributo integrativo Cassa Forense", d.cassa, aliquota, natura_compenso, false},
      {"Spese anticipate", d.spese, kZero, natura_spese, false},
  };
  for (const auto& c : candidates)
    if (c.importo && c.importo->sign() > 0)
      out.linee.push_back({c.descrizione, *c.importo, c.aliquota, c.natura, c.ritenuta});
  if (stamp_duty(d) == StampDuty::charged_to_client)
    out.linee.push_back({"Imposta di bollo", *d.imposta_bollo, kZero, "N1", false});

  for (const Linea& l : out.linee) {
    auto same = [&](const Riepilogo& g) { return g.aliquota == l.aliquota && g.natura == l.natura; };
    auto it = std::find_if(out.riepiloghi.begin(), out.riepiloghi.end(), same);
    if (it != out.riepiloghi.end()) {
      it->imponibile += l.importo;
      continue;
    }
    Riepilogo g{l.aliquota, l.natura, l.importo, zero(), ""};
    // The one taxed summary carries the VAT the invoice stored.
    if (l.natura.empty()) g.imposta = d.iva.value_or(zero());
    if (l.natura == kNaturaForfettario) g.riferimento_normativo = kRiferimentoForfettario;
    out.riepiloghi.push_back(std::move(g));
  }
  return out;
}

void check_importi(const Importi& importi, const DocumentoOnorario& d) {
  static const Decimal hundred(100);
  auto refuse = [](const std::string& what) {
    throw FatturaElettronicaValidationError(
        "Importi della fattura incoerenti: " + what + ". Ricalcola gli importi e salva di nuovo la fattura.",
        Subject::fattura);
  };
  Decimal dovuto = zero();
  for (const Riepilogo& g : importi.riepiloghi) {
    const Decimal rate = *Decimal::parse(g.aliquota);
    const Decimal attesa = fee_calc::round_amount(g.imponibile * rate / hundred);
    if (g.imposta != attesa)
      refuse("l'IVA della fattura (" + euro(g.imposta) + ") non corrisponde al " + rate.to_italian(2) +
             " % dell'imponibile di " + euro(g.imponibile) + " (" + euro(attesa) + "): differenza di " +
             euro(g.imposta - attesa));
    dovuto += g.imponibile;
    if (!importi.scissione) dovuto += g.imposta;
  }
  if (importi.ritenuta) dovuto -= *d.ritenuta;
  if (!d.totale) refuse("la fattura non ha un totale da pagare");
  if (*d.totale != dovuto)
    refuse("il file indicherebbe da pagare " + euro(dovuto) + ", la fattura " + euro(*d.totale) +
           ": differenza di " + euro(dovuto - *d.totale));
}

}  // namespace novatrio::fatturapa::detail
