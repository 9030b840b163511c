#include "app/accounting/models_contabilita.h"

#include "platform/sql/dialect.h"

namespace novatrio {

using namespace platform::sql;

bool documento_tipo::valid(const std::string& v) { return v == parcella || v == fattura || v == nota_credito; }
bool documento_stato::valid(const std::string& v) {
  return v == bozza || v == inviata || v == pagata || v == annullata || v == emessa || v == stornata;
}
bool movimento_tipo::valid(const std::string& v) { return v == entrata || v == uscita; }
bool bollo_modalita::valid(const std::string& v) { return v == no || v == cliente || v == studio; }

const char* to_text(RegimeFiscale r) { return r == RegimeFiscale::forfettario ? "forfettario" : "ordinario"; }

std::optional<RegimeFiscale> regime_from_text(const std::string& text) {
  if (text == "ordinario") return RegimeFiscale::ordinario;
  if (text == "forfettario") return RegimeFiscale::forfettario;
  return std::nullopt;
}

RegimeFiscale regime_of(const DocumentoOnorario& d, const ImpostazioniContabilita& s) {
  if (d.regime_fiscale)
    if (auto r = regime_from_text(*d.regime_fiscale)) return *r;
  return s.regime();
}

namespace {
// Money and per-cent columns keep the declared precision in their type name
// only as documentation; the storage is exact two-decimal text.
constexpr const char* kAmount = "VARCHAR(20)";
constexpr const char* kPercent = "VARCHAR(10)";
}  // namespace

const Table<DocumentoOnorario>& documenti_onorari_table() {
  using D = DocumentoOnorario;
  static const Table<D> t{
      "documenti_onorari",
      {
          col("id", &D::id).autoincrement(),
          col("tipo", &D::tipo).type("VARCHAR(12)").not_null(),
          col("stato", &D::stato).type("VARCHAR(9)").not_null(),
          col("numero", &D::numero).index(),
          col("numero_bis", &D::numero_bis).type("VARCHAR(20)"),
          col("anno", &D::anno).index(),
          col("data_documento", &D::data_documento),
          col("persona_id", &D::persona_id).references("persone", "id", OnDelete::SetNull).index(),
          col("pratica_id", &D::pratica_id).references("pratiche", "id", OnDelete::SetNull).index(),
          col("documento_origine_id", &D::documento_origine_id)
              .references("documenti_onorari", "id", OnDelete::SetNull)
              .index(),
          col("fe_codice_destinatario", &D::fe_codice_destinatario).type("VARCHAR(7)"),
          col("fe_pec_destinatario", &D::fe_pec_destinatario).type("VARCHAR(255)"),
          col("fe_cig", &D::fe_cig).type("VARCHAR(50)"),
          col("fe_cup", &D::fe_cup).type("VARCHAR(50)"),
          col("intestazione", &D::intestazione),
          col("destinatari", &D::destinatari),
          col("descrizione", &D::descrizione),
          col("parametri", &D::parametri),
          col("piedipagina", &D::piedipagina),
          col("note_interne", &D::note_interne),
          col("compenso_netto", &D::compenso_netto).type(kAmount),
          col("rimborso_forfetario_percentuale", &D::rimborso_forfetario_percentuale).type(kPercent),
          col("rimborso_forfetario", &D::rimborso_forfetario).type(kAmount),
          col("compenso", &D::compenso).type(kAmount),
          col("cassa_percentuale", &D::cassa_percentuale).type(kPercent),
          col("cassa", &D::cassa).type(kAmount),
          col("imponibile", &D::imponibile).type(kAmount),
          col("iva_percentuale", &D::iva_percentuale).type(kPercent),
          col("iva", &D::iva).type(kAmount),
          col("split_payment", &D::split_payment).not_null().default_boolean(false),
          col("spese", &D::spese).type(kAmount),
          col("subtotale", &D::subtotale).type(kAmount),
          col("ritenuta_percentuale", &D::ritenuta_percentuale).type(kPercent),
          col("ritenuta", &D::ritenuta).type(kAmount),
          col("imposta_bollo", &D::imposta_bollo).type(kAmount),
          col("bollo_a_carico_cliente", &D::bollo_a_carico_cliente).not_null().default_boolean(false),
          col("totale", &D::totale).type(kAmount),
          col("data_incasso", &D::data_incasso),
          col("importo_incassato", &D::importo_incassato).type(kAmount),
          col("metodo_pagamento", &D::metodo_pagamento).type("VARCHAR(100)"),
          col("regime_fiscale", &D::regime_fiscale).type("VARCHAR(11)"),
          col("sdi_inviata_il", &D::sdi_inviata_il).timestamp(),
          col("sdi_progressivo", &D::sdi_progressivo).type("VARCHAR(10)"),
          col("sdi_nome_file", &D::sdi_nome_file).type("VARCHAR(50)"),
          col("email_inviata_il", &D::email_inviata_il).timestamp(),
          col("impronta_import", &D::impronta_import).type("VARCHAR(64)").index(),
          col("version", &D::version).not_null().default_sql("1"),
          col("created_at", &D::created_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
          col("updated_at", &D::updated_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      },
      // The lists and the dashboard select by kind, then year or date; the
      // dashboard's sums read only the last index, never the table.
      {index("ix_documenti_onorari_tipo_anno_numero", {"tipo", "anno", "numero"}),
       index("ix_documenti_onorari_tipo_data", {"tipo", "data_documento"}),
       index("ix_documenti_onorari_cruscotto", {"tipo", "anno", "totale", "importo_incassato", "data_documento"})}};
  return t;
}

const Table<DocumentoOnorarioVoce>& documenti_onorari_voci_table() {
  using V = DocumentoOnorarioVoce;
  static const Table<V> t{
      "documenti_onorari_voci",
      {
          col("id", &V::id).primary_key(),
          col("documento_id", &V::documento_id)
              .not_null()
              .references("documenti_onorari", "id", OnDelete::Cascade)
              .index(),
          col("ordine", &V::ordine),
          col("descrizione", &V::descrizione),
          col("quantita", &V::quantita).type(kAmount),
          col("prezzo_unitario", &V::prezzo_unitario).type(kAmount),
          col("imponibile_riga", &V::imponibile_riga).type(kAmount),
          col("tipo_voce", &V::tipo_voce).type("VARCHAR(50)"),
      }};
  return t;
}

const Table<MovimentoContabile>& movimenti_contabili_table() {
  using M = MovimentoContabile;
  static const Table<M> t{
      "movimenti_contabili",
      {
          col("id", &M::id).primary_key(),
          // The office's own calendar day, not the UTC one.
          col("data_movimento", &M::data_movimento).not_null().default_sql(local_date_default()),
          col("tipo", &M::tipo).type("VARCHAR(7)").not_null(),
          col("importo", &M::importo).type(kAmount).not_null(),
          col("conto", &M::conto).type("VARCHAR(100)"),
          col("descrizione", &M::descrizione),
          col("documento_id", &M::documento_id).references("documenti_onorari", "id", OnDelete::SetNull).index(),
          col("persona_id", &M::persona_id).references("persone", "id", OnDelete::SetNull).index(),
          col("pratica_id", &M::pratica_id).references("pratiche", "id", OnDelete::SetNull).index(),
          col("metodo_pagamento", &M::metodo_pagamento).type("VARCHAR(100)"),
          col("riferimento_esterno", &M::riferimento_esterno).type("VARCHAR(255)"),
          col("version", &M::version).not_null().default_sql("1"),
          col("created_at", &M::created_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
          col("updated_at", &M::updated_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      }};
  return t;
}

const Table<ImpostazioniContabilita>& contabilita_impostazioni_table() {
  using I = ImpostazioniContabilita;
  static const Table<I> t{
      "contabilita_impostazioni",
      {
          col("id", &I::id).primary_key(),
          col("intestazione_documenti", &I::intestazione_documenti),
          col("rimborso_forfetario_percentuale_default", &I::rimborso_forfetario_percentuale_default).type(kPercent),
          col("cassa_forense_percentuale_default", &I::cassa_forense_percentuale_default).type(kPercent),
          col("iva_percentuale_default", &I::iva_percentuale_default).type(kPercent),
          col("ritenuta_acconto_percentuale_default", &I::ritenuta_acconto_percentuale_default).type(kPercent),
          col("piede_pagina_parcella", &I::piede_pagina_parcella),
          col("piede_pagina_fattura", &I::piede_pagina_fattura),
          col("piede_pagina_nota_credito", &I::piede_pagina_nota_credito),
          col("regime_fiscale", &I::regime_fiscale).type("VARCHAR(11)").not_null().default_sql("'ordinario'"),
          col("denominazione", &I::denominazione).type("VARCHAR(255)"),
          col("cognome", &I::cognome).type("VARCHAR(100)"),
          col("nome", &I::nome).type("VARCHAR(100)"),
          col("indirizzo", &I::indirizzo).type("VARCHAR(255)"),
          col("cap", &I::cap).type("VARCHAR(10)"),
          col("citta", &I::citta).type("VARCHAR(100)"),
          col("provincia", &I::provincia).type("VARCHAR(10)"),
          col("nazione", &I::nazione).type("VARCHAR(2)").default_sql("'IT'"),
          col("telefono", &I::telefono).type("VARCHAR(50)"),
          col("email", &I::email).type("VARCHAR(255)"),
          col("pec", &I::pec).type("VARCHAR(255)"),
          col("codice_fiscale", &I::codice_fiscale).type("VARCHAR(16)"),
          col("partita_iva", &I::partita_iva).type("VARCHAR(16)"),
          col("iban", &I::iban).type("VARCHAR(34)"),
          col("codice_ateco", &I::codice_ateco).type("VARCHAR(10)"),
          col("albo_numero_iscrizione", &I::albo_numero_iscrizione).type("VARCHAR(50)"),
          col("albo_provincia", &I::albo_provincia).type("VARCHAR(2)"),
          col("albo_data_iscrizione", &I::albo_data_iscrizione),
          col("fe_codice_destinatario", &I::fe_codice_destinatario).type("VARCHAR(7)").default_sql("'0000000'"),
          col("fe_codice_sdi", &I::fe_codice_sdi).type("VARCHAR(20)"),
          col("fe_cig", &I::fe_cig).type("VARCHAR(50)"),
          col("fe_cup", &I::fe_cup).type("VARCHAR(50)"),
          col("fe_cuu", &I::fe_cuu).type("VARCHAR(50)"),
          col("fe_split_payment", &I::fe_split_payment).default_boolean(false),
          col("pec_destinataria_sdi", &I::pec_destinataria_sdi)
              .type("VARCHAR(255)")
              .default_value(Value{std::string(config::kSdiPecIntakeDefault)}),
          col("bollo_modalita", &I::bollo_modalita).type("VARCHAR(7)").not_null().default_sql("'no'"),
          col("version", &I::version).not_null().default_sql("1"),
          col("created_at", &I::created_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
          col("updated_at", &I::updated_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      }};
  return t;
}

}  // namespace novatrio
