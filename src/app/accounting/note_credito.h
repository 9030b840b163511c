#pragma once
// Credit notes: a document of its own kind and number sequence that cancels
// an invoice, in whole or in part. It names the invoice in
// documento_origine_id and is computed with the invoice's rates, switches,
// regime and stamp duty, so that its figures are a part of the invoice's.
#include <cstdint>
#include <map>
#include <vector>

#include "app/accounting/models_contabilita.h"
#include "platform/sql/db.h"

namespace novatrio::note_credito {

// What an invoice still has to be credited: its net fee, expenses and
// total (the stamp duty aside, which each document carries on its own)
// less those of its credit notes; never below zero.
struct Residuo {
  Decimal compenso_netto, spese, totale;
  bool nulla() const { return totale.sign() <= 0 && compenso_netto.sign() <= 0 && spese.sign() <= 0; }
};
Residuo residuo(platform::sql::Session& db, const DocumentoOnorario& fattura);

// The credit notes of one invoice, oldest first.
std::vector<DocumentoOnorario> note_of(platform::sql::Session& db, std::int64_t fattura_id);

// The credited total (stamp duty included) of each invoice that has credit
// notes, in cents, in one query over the credit notes alone.
std::map<std::int64_t, std::int64_t> stornato_cents(platform::sql::Session& db);

// The total of `d` without the stamp duty it charges to the client.
Decimal totale_senza_bollo(const DocumentoOnorario& d);

// A credit note of `fattura` for `netto` of net fee and `spese` of
// expenses: client, practice, regime, rates, split payment and payment
// method of the invoice, the link to it, and the amounts the invoice's
// calculation gives (the invoice's own when it is credited whole, `intera`).
// No number, date or description. Throws fee_calc::CalcError when the
// amounts do not fit.
DocumentoOnorario nota_di(const DocumentoOnorario& fattura, const Decimal& netto, const Decimal& spese, bool intera,
                          const ImpostazioniContabilita& settings);

}  // namespace novatrio::note_credito
