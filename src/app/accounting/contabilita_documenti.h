#pragma once
// What fee notes and invoices share: the payment state, the record as the
// pages see it, the list with its filters and search, numbering and the PDF.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounting/models_contabilita.h"
#include "app/registry/models_registry.h"
#include "app/core/list_chunks.h"
#include "app/core/progress.h"
#include "app/core/render.h"
#include "app/accounting/fee_calc.h"
#include "platform/sql/db.h"
#include "platform/web/router.h"

namespace novatrio {

struct App;
struct Ctx;
class Routes;

namespace documenti {

// Paid: an amount collected at least the total (both set).
bool is_pagata(const DocumentoOnorario& d);
// Unpaid: nothing collected, or less than a set total.
bool is_non_pagata(const DocumentoOnorario& d);
// The amount collected, 0.00 when empty.
Decimal incassato(const DocumentoOnorario& d);

// SQL conditions over documenti_onorari with the same meaning, for the lists
// that filter in the database. Amounts are compared in whole cents, exact
// throughout the columns' range.
std::string sql_pagata();
std::string sql_non_pagata();

// ---- the fee computation of a document --------------------------------------
// One table of the ten amounts and one of the four rates serve both forms,
// the calculate actions and the invoice generated from a fee note.

// The four switches of the calculation; each form reads them from its own
// checkboxes, so the defaults only matter to code that builds one itself.
struct Switches {
  bool rimborso = true, cassa = true, iva = true, ritenuta = true;
};

// One of the ten amounts: its form field (the column's name) and the label
// the messages name it by.
struct AmountField {
  const char* name;
  const char* label;
  std::optional<Decimal> DocumentoOnorario::*member;
};
extern const AmountField kImporti[10];

// One of the four rates, with the amount it gives, the amount it is a per
// cent of, its settings default, its calculation option and its switch.
struct RateField {
  const char* name;
  const char* label;
  std::optional<Decimal> DocumentoOnorario::*member;
  std::optional<Decimal> DocumentoOnorario::*amount;
  std::optional<Decimal> DocumentoOnorario::*base;
  std::optional<Decimal> ImpostazioniContabilita::*fallback;
  std::optional<Decimal> fee_calc::CalcOptions::*option;
  bool Switches::*use;
};
extern const RateField kAliquote[4];

// The switches a stored document's amounts were computed with: an amount
// above zero, or 0.00 at a rate of 0, was computed with its switch on.
Switches switches_of(const DocumentoOnorario& d);

// The calculation's options for `d`: its rates (an empty one takes the
// settings default inside the calculation), its split payment and `use`.
fee_calc::CalcOptions calc_options(const DocumentoOnorario& d, const Switches& use);

// The result's ten amounts written onto `d`.
void set_amounts(DocumentoOnorario& d, const fee_calc::CalcResult& r);

// The four rates a calculation with `o` used, written onto `d`: each the
// given one, else the settings default, else 0.
void set_rates_used(DocumentoOnorario& d, const fee_calc::CalcOptions& o, const ImpostazioniContabilita& s);

// The rate `rate` of `d` that its stored amount was computed with, when the
// rate itself is empty: `preferred` when it gives that amount from its base,
// else the two-place rate read back from amount and base when that gives
// it, else nothing (no base, or amounts that no rate explains).
std::optional<Decimal> rate_behind(const DocumentoOnorario& d, const RateField& rate,
                                   const std::optional<Decimal>& preferred);
// Each empty rate of `d` beside a set amount, filled from its amounts
// (the settings default preferred).
void fill_missing_rates(DocumentoOnorario& d, const ImpostazioniContabilita& s);

// ---- the stamp duty ---------------------------------------------------------
// A document without VAT (flat-rate regime, or no VAT amount above zero)
// whose amount before withholding (the subtotal: fee, contribution and
// expenses) exceeds 77,47 € carries a stamp duty of 2,00 € when the
// settings apply it. Charged to the client it is part of `totale`, the
// amount due; borne by the office it is only declared.

// 2.00
Decimal importo_bollo();
// Whether the amounts of `d` call for the stamp duty (the settings' mode aside).
bool bollo_dovuto(const DocumentoOnorario& d, const ImpostazioniContabilita& s);
// imposta_bollo and bollo_a_carico_cliente of `d` as its amounts and the
// settings' mode give them; the total is left as it is.
void set_bollo(DocumentoOnorario& d, const ImpostazioniContabilita& s);
// The stamp duty that the total of `d` includes: the amount when charged to
// the client, else 0.00.
Decimal bollo_nel_totale(const DocumentoOnorario& d);
// A calculation's ten amounts onto `d`, then its stamp duty, added to the
// total when charged to the client; throws fee_calc::CalcError when that
// total no longer fits its column.
void set_amounts(DocumentoOnorario& d, const fee_calc::CalcResult& r, const ImpostazioniContabilita& s);
// The backward calculation of a total that includes the stamp duty charged
// to the client: the amounts that give `totale` with the stamp duty when
// they call for it, else those that give `totale` alone (near the
// threshold set_amounts may then add the stamp duty on top). Throws as
// fee_calc::_calc_from_totale.
fee_calc::CalcResult calc_from_totale(const Decimal& totale, const Decimal& spese, const ImpostazioniContabilita& s,
                                      RegimeFiscale regime, const fee_calc::CalcOptions& o);

// `d` marked with the regime its amounts are computed under; in the
// flat-rate regime it then holds no VAT, withholding or split payment,
// whatever rate was typed or the settings give.
void apply_regime(DocumentoOnorario& d, RegimeFiscale regime);

// What an invoice takes from the fee note it is generated from: client,
// practice, description, the ten amounts and four rates, the stamp duty,
// split payment and the payment data. Nothing else (no number, date, kind
// or detail lines).
void copy_fee_fields(const DocumentoOnorario& from, DocumentoOnorario& to);

// The messages of a refused post, in the order collected, each on the field
// it is about (an empty name: the form as a whole). The form shows them at
// the top and under their fields.
struct FieldErrors {
  struct Entry {
    std::string name, message;
  };
  std::vector<Entry> entries;

  bool empty() const { return entries.empty(); }
  bool has(std::string_view name) const;
  void add(std::string name, std::string message) { entries.push_back({std::move(name), std::move(message)}); }
  std::vector<std::string> messages() const;
  // {field name: its messages, joined by a blank} for the form's templates.
  jinja::Value by_field() const;
};

// Reads the number field `name` of a post for `column` (read_typed):
// nothing when it is absent or blank, and nothing with an entry in `errors`
// when it is refused. Amounts and rates of a fee are never negative; `any`
// is for a field whose own check words its refusal.
enum class Sign { non_negative, any };
std::optional<Decimal> read_field(const platform::web::Request& req, std::string_view name, std::string_view label,
                                  Colonna column, FieldErrors& errors, Sign sign = Sign::non_negative);

// The text a number field shows for a value: the Italian form ("1.000,00",
// "15,00", "-40,68"), with any decimals past the second kept ("10,555") so
// that posting it back reads the same value; empty for none.
std::string input_text(const std::optional<Decimal>& v);

// The number fields of a fee form (the ten amounts, the four rates and the
// amount collected) as {field name: text}: what `d` holds, by input_text,
// or, for a post shown again without a calculation (`typed`), exactly what
// was typed in each of them.
jinja::Value number_fields(const DocumentoOnorario& d);
jinja::Value number_fields(const platform::web::Request& typed);

// The exact cents of a stored amount (the text the money columns hold); nothing
// for an empty one, or one that is not an amount of the column's range.
std::optional<std::int64_t> stored_cents(const platform::sql::Value& v);

// The record with its readable number, client, payment state, residue and
// the stamp duty its total includes (bollo_nel_totale).
jinja::Value documento_value(const DocumentoOnorario& d, const std::optional<Persona>& cliente = std::nullopt);
std::optional<Persona> cliente_of(platform::sql::Session& db, const DocumentoOnorario& d);

// A new form opened from a person's or a practice's page (?persona_id=,
// ?pratica_id=): a document with that client or that practice; a practice
// with a single client brings that client too. Ids that name nothing are
// ignored.
DocumentoOnorario prefilled(platform::sql::Session& db, const platform::web::Request& req);

// The largest number among documents of `tipo` in `year`, plus one (1 when
// there is none); without a year over all of them.
std::int64_t next_numero(platform::sql::Session& db, std::string_view tipo, std::optional<std::int64_t> year);

// The list of one kind: filter ("pagate", "non_pagate", "scadute", anything
// else for all) and search (number/year, a number or a year, a client name)
// both run in the database, in list order. Only the chunk's documents are
// read; the count and the unpaid total are the database's, over them all.
struct Listing {
  std::vector<DocumentoOnorario> documenti;  // the chunk's
  std::map<std::int64_t, Persona> clienti;   // the clients of the chunk's documents
  std::size_t total = 0;                     // every matching document
  Decimal totale_non_pagato;                 // their residues above zero
  // The chunk's documents as page values, each with its client.
  jinja::Value values() const;
};
Listing list_documenti(platform::sql::Session& db, std::string_view tipo, const std::string& filtro,
                       const std::string& q, Date today, const ListChunk& chunk);

// A list page of one kind as its query asks (`filtro`, "tutte" when absent;
// `q` trimmed; the chunk): the chunk's documents under `list_key` with
// filtro_corrente, q, totale_non_pagato, today and `lotto` (the count of
// every matching document as total, da and next_url).
// `listing` is filled for the caller's own keys.
jinja::Map list_page_context(platform::sql::Session& db, std::string_view tipo, const platform::web::Request& req,
                             const ListChunk& chunk, const char* list_key, Listing& listing);

// Documents of `tipo` whose id (or whose documento_origine_id) is one of
// `ids`, by id descending, in one query.
enum class Link { id, origine };
std::vector<DocumentoOnorario> documenti_linked(platform::sql::Session& db, std::string_view tipo, Link by,
                                                const std::set<std::int64_t>& ids);

// The fee documents of `tipo` of one person or practice, latest date first
// (undated last), as page values, with the sum of their totals.
enum class Owner { persona, pratica };
struct OwnedDocuments {
  jinja::Value documenti;
  Decimal totale;
};
OwnedDocuments documenti_of(platform::sql::Session& db, std::string_view tipo, Owner owner, std::int64_t owner_id);

// The PDF of one document rendered from `template_name` with the keys
// `documento`, `impostazioni` and `origine` (the document it comes from, or
// none). Throws HttpError 500 with `unavailable` when the application has
// no converter, or with the converter's failure.
std::string render_pdf(App& app, platform::sql::Session& db, const std::string& template_name,
                       const DocumentoOnorario& d, const char* unavailable);
// The 500 detail of the PDF routes without a converter.
extern const char* const kPdfUnavailable;

// The document `id` when it is of `tipo`; missing or of another kind throws
// HttpError 404 with `not_found`.
DocumentoOnorario find_documento(platform::sql::Session& db, std::int64_t id, std::string_view tipo,
                                 const char* not_found);

// Saves `d` and commits: a new one as a draft, a stored one touched. False
// (and rolled back) when a client or practice that does not exist refuses it.
bool store_documento(platform::sql::Session& db, DocumentoOnorario& d, bool is_new);

// Why "Invia per email" cannot send (the mail settings' own message), or
// nothing when the settings are there; the detail pages show it beside
// the disabled button.
std::optional<std::string> email_problem(platform::sql::Session& db);

// What the PDF, delete and e-mail routes of one kind differ in.
struct KindRoutes {
  std::string_view tipo;            // documento_tipo::...
  std::string base;                 // "/contabilita/parcelle"
  const char* not_found;            // the 404 detail
  const char* pdf_template;         // the printed document
  std::string email_tipo;           // how the e-mail names the kind
  std::string (*pdf_filename)(const DocumentoOnorario&);
  std::string (*numero_email)(const DocumentoOnorario&);
  bool delete_missing_redirects;    // a missing one: redirect to the list rather than 404
  std::string deleted_query;        // appended to the list address after a delete
  const char* detail_template;      // the detail page
  const char* linked_key;           // its key for the linked document
  // The fee note an invoice came from, or the invoice a fee note gave.
  std::optional<DocumentoOnorario> (*linked)(platform::sql::Session&, const DocumentoOnorario&);
  // The kind's own keys of the detail page (may be null).
  void (*detail_extra)(Ctx&, const DocumentoOnorario&, jinja::Map&) = nullptr;
};
// {id} (detail), {id}/pdf, {id}/delete and {id}/send_email under `k.base`.
void mount_documento_routes(Routes& r, const KindRoutes& k);
// The detail page of `d` with the settings, the linked document, the kind's
// own keys and then `extra`.
platform::web::Response detail_page(Ctx& c, const KindRoutes& k, const DocumentoOnorario& d, jinja::Map extra = {},
                                    int status = 200);

// The 500 detail of the e-mail routes without a PDF converter.
extern const char* const kEmailPdfUnavailable;

// Renders `template_name` to PDF and mails it to the document's client
// through send_documento_email; once sent, records the time on the document
// (stored and committed, and on `d`) and returns the address it went to.
// Throws HttpError: 500 kEmailPdfUnavailable without a converter, 400 when
// the client is missing or has no e-mail address, 500 with the mail
// service's error text.
std::string send_documento_pdf(App& app, platform::sql::Session& db, DocumentoOnorario& d,
                               const std::string& template_name, const std::string& tipo_documento,
                               const std::string& numero_documento, const std::string& pdf_filename,
                               Progress& progress = no_progress());

}  // namespace documenti
}  // namespace novatrio
