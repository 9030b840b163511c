#pragma once
// The accounting records: fee documents with their detail lines, the cash
// book and the one row of accounting settings.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/config/settings.h"
#include "app/core/decimal_columns.h"
#include "app/core/sql_types.h"
#include "platform/money/decimal.h"
#include "platform/sql/schema.h"
#include "platform/util/time.h"

namespace novatrio {

using platform::money::Decimal;
using platform::util::Date;

// The enumerations are stored as their text values.
namespace documento_tipo {  // DocumentoOnorarioTipoEnum
inline constexpr const char* parcella = "parcella";
inline constexpr const char* fattura = "fattura";
inline constexpr const char* nota_credito = "nota_credito";
bool valid(const std::string& v);
}  // namespace documento_tipo

namespace documento_stato {  // DocumentoOnorarioStatoEnum
inline constexpr const char* bozza = "bozza";
inline constexpr const char* inviata = "inviata";
inline constexpr const char* pagata = "pagata";
inline constexpr const char* annullata = "annullata";
inline constexpr const char* emessa = "emessa";
inline constexpr const char* stornata = "stornata";
bool valid(const std::string& v);
}  // namespace documento_stato

namespace movimento_tipo {  // MovimentoTipoEnum
inline constexpr const char* entrata = "entrata";
inline constexpr const char* uscita = "uscita";
bool valid(const std::string& v);
}  // namespace movimento_tipo

// The stamp duty on documents without VAT, as the settings apply it: not at
// all, charged to the client (added to the total) or borne by the office.
namespace bollo_modalita {
inline constexpr const char* no = "no";
inline constexpr const char* cliente = "cliente";
inline constexpr const char* studio = "studio";
bool valid(const std::string& v);
}  // namespace bollo_modalita

// RegimeFiscaleEnum: typed, since the fee arithmetic branches on it.
enum class RegimeFiscale { ordinario, forfettario };
const char* to_text(RegimeFiscale r);
// "ordinario" or "forfettario"; nothing for any other text.
std::optional<RegimeFiscale> regime_from_text(const std::string& text);

struct DocumentoOnorario {
  std::int64_t id = 0;
  std::string tipo;
  std::string stato;
  std::optional<std::int64_t> numero;
  std::optional<std::string> numero_bis;
  std::optional<std::int64_t> anno;
  std::optional<Date> data_documento;
  std::optional<std::int64_t> persona_id;
  std::optional<std::int64_t> pratica_id;
  std::optional<std::int64_t> documento_origine_id;
  std::optional<std::string> fe_codice_destinatario;
  std::optional<std::string> fe_pec_destinatario;
  std::optional<std::string> fe_cig;
  std::optional<std::string> fe_cup;
  std::optional<std::string> intestazione;
  std::optional<std::string> destinatari;
  std::optional<std::string> descrizione;
  std::optional<std::string> parametri;
  std::optional<std::string> piedipagina;
  std::optional<std::string> note_interne;
  std::optional<Decimal> compenso_netto;
  std::optional<Decimal> rimborso_forfetario_percentuale;
  std::optional<Decimal> rimborso_forfetario;
  std::optional<Decimal> compenso;
  std::optional<Decimal> cassa_percentuale;
  std::optional<Decimal> cassa;
  std::optional<Decimal> imponibile;
  std::optional<Decimal> iva_percentuale;
  std::optional<Decimal> iva;
  bool split_payment = false;
  std::optional<Decimal> spese;
  std::optional<Decimal> subtotale;
  std::optional<Decimal> ritenuta_percentuale;
  std::optional<Decimal> ritenuta;
  // The stamp duty the document carries (empty: none); when charged to the
  // client it is part of `totale`.
  std::optional<Decimal> imposta_bollo;
  bool bollo_a_carico_cliente = false;
  std::optional<Decimal> totale;
  std::optional<Date> data_incasso;
  std::optional<Decimal> importo_incassato;
  std::optional<std::string> metodo_pagamento;
  // The regime the amounts were computed under (RegimeFiscaleEnum text);
  // empty only on records written before it was kept, read as the settings'.
  std::optional<std::string> regime_fiscale;
  // The last transmission to the exchange system (UTC time, progressive,
  // file name) and the last e-mail to the client (UTC time); empty: never.
  std::optional<std::string> sdi_inviata_il;
  std::optional<std::string> sdi_progressivo;
  std::optional<std::string> sdi_nome_file;
  std::optional<std::string> email_inviata_il;
  // Of an imported invoice: the SHA-256 (hex) of its entry in the export,
  // which tells a second upload of the same file what is already stored.
  std::optional<std::string> impronta_import;
  std::int64_t version = 1;
  std::string created_at;
  std::string updated_at;
};

struct DocumentoOnorarioVoce {
  std::int64_t id = 0;
  std::int64_t documento_id = 0;
  std::optional<std::int64_t> ordine;
  std::optional<std::string> descrizione;
  std::optional<Decimal> quantita;
  std::optional<Decimal> prezzo_unitario;
  std::optional<Decimal> imponibile_riga;
  std::optional<std::string> tipo_voce;
};

struct MovimentoContabile {
  std::int64_t id = 0;
  std::optional<Date> data_movimento;  // not null; unset on insert means today
  std::string tipo;
  Decimal importo;
  std::optional<std::string> conto;
  std::optional<std::string> descrizione;
  std::optional<std::int64_t> documento_id;
  std::optional<std::int64_t> persona_id;
  std::optional<std::int64_t> pratica_id;
  std::optional<std::string> metodo_pagamento;
  std::optional<std::string> riferimento_esterno;
  std::int64_t version = 1;
  std::string created_at;
  std::string updated_at;
};

struct ImpostazioniContabilita {
  std::int64_t id = 0;
  std::optional<std::string> intestazione_documenti;
  std::optional<Decimal> rimborso_forfetario_percentuale_default;
  std::optional<Decimal> cassa_forense_percentuale_default;
  std::optional<Decimal> iva_percentuale_default;
  std::optional<Decimal> ritenuta_acconto_percentuale_default;
  std::optional<std::string> piede_pagina_parcella;
  std::optional<std::string> piede_pagina_fattura;
  std::optional<std::string> piede_pagina_nota_credito;
  std::string regime_fiscale = "ordinario";
  std::optional<std::string> denominazione;
  std::optional<std::string> cognome;
  std::optional<std::string> nome;
  std::optional<std::string> indirizzo;
  std::optional<std::string> cap;
  std::optional<std::string> citta;
  std::optional<std::string> provincia;
  std::optional<std::string> nazione;  // unset on insert: "IT"
  std::optional<std::string> telefono;
  std::optional<std::string> email;
  std::optional<std::string> pec;
  std::optional<std::string> codice_fiscale;
  std::optional<std::string> partita_iva;
  std::optional<std::string> iban;
  std::optional<std::string> codice_ateco;
  std::optional<std::string> albo_numero_iscrizione;
  std::optional<std::string> albo_provincia;
  std::optional<Date> albo_data_iscrizione;
  std::optional<std::string> fe_codice_destinatario;  // unset on insert: "0000000"
  std::optional<std::string> fe_codice_sdi;
  std::optional<std::string> fe_cig;
  std::optional<std::string> fe_cup;
  std::optional<std::string> fe_cuu;
  std::optional<bool> fe_split_payment;               // unset on insert: false
  std::optional<std::string> pec_destinataria_sdi;    // unset on insert: config::kSdiPecIntakeDefault
  std::string bollo_modalita = "no";                  // bollo_modalita::...
  std::int64_t version = 1;
  std::string created_at;
  std::string updated_at;

  RegimeFiscale regime() const { return regime_from_text(regime_fiscale).value_or(RegimeFiscale::ordinario); }
};

// The regime of `d`: the one stored with it, else the settings'. A document
// keeps its regime when the settings change.
RegimeFiscale regime_of(const DocumentoOnorario& d, const ImpostazioniContabilita& s);

const platform::sql::Table<DocumentoOnorario>& documenti_onorari_table();
const platform::sql::Table<DocumentoOnorarioVoce>& documenti_onorari_voci_table();
const platform::sql::Table<MovimentoContabile>& movimenti_contabili_table();
const platform::sql::Table<ImpostazioniContabilita>& contabilita_impostazioni_table();

}  // namespace novatrio
