#include "app/accounting/contabilita.h"

#include "app/core/app.h"
#include "app/core/registry.h"

namespace novatrio {

std::string numero_per_anno(const DocumentoOnorario& d) {
  if (!d.numero) return "";
  std::optional<std::int64_t> year = d.anno;
  if (!year && d.data_documento) year = d.data_documento->year();
  std::string out = std::to_string(*d.numero);
  if (year) out += "/" + std::to_string(*year);
  return out;
}

std::optional<ImpostazioniContabilita> first_impostazioni(platform::sql::Session& db) {
  return contabilita_impostazioni_table().select_one(db, "ORDER BY id ASC LIMIT 1");
}

ImpostazioniContabilita get_or_create_impostazioni(platform::sql::Session& db, std::string_view pec_intake) {
  if (auto found = first_impostazioni(db)) return *found;
  // Read again inside the write transaction: two first requests must not
  // both insert.
  db.begin_write();
  if (auto found = first_impostazioni(db)) {
    db.commit();
    return *found;
  }
  ImpostazioniContabilita s;
  s.intestazione_documenti = "";
  s.rimborso_forfetario_percentuale_default = Decimal::parse("15.00");
  s.cassa_forense_percentuale_default = Decimal::parse("4.00");
  s.iva_percentuale_default = Decimal::parse("22.00");
  s.ritenuta_acconto_percentuale_default = Decimal::parse("20.00");
  s.regime_fiscale = to_text(RegimeFiscale::ordinario);
  s.pec_destinataria_sdi = std::string(pec_intake);
  contabilita_impostazioni_table().insert(db, s);
  db.commit();
  return *contabilita_impostazioni_table().get(db, s.id);
}

ImpostazioniContabilita get_or_create_impostazioni(const App& app, platform::sql::Session& db) {
  return get_or_create_impostazioni(db, app.settings.pec_destinataria_sdi);
}

namespace {
bool filled(const std::optional<std::string>& v) { return v && !trim(*v).empty(); }
}  // namespace

bool contabilita_ok(const ImpostazioniContabilita& s) {
  const bool holder = filled(s.denominazione) || (filled(s.cognome) && filled(s.nome));
  return filled(s.intestazione_documenti) && s.rimborso_forfetario_percentuale_default &&
         s.cassa_forense_percentuale_default && s.iva_percentuale_default &&
         s.ritenuta_acconto_percentuale_default && filled(s.piede_pagina_parcella) && holder &&
         filled(s.indirizzo) && filled(s.cap) && filled(s.citta) && filled(s.provincia) && filled(s.nazione) &&
         filled(s.telefono) && filled(s.email) && filled(s.pec) && filled(s.codice_fiscale) &&
         filled(s.partita_iva) && filled(s.iban) && filled(s.pec_destinataria_sdi);
}

bool contabilita_ok(platform::sql::Session& db) {
  auto s = first_impostazioni(db);
  return s && contabilita_ok(*s);
}

}  // namespace novatrio
