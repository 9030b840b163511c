// Fee notes: the list with filters and search, the new and edit forms with
// their calculate and save actions, the detail page, the PDF, deletion,
// e-mailing the PDF and the invoice generated once a fee note is fully paid.
#include "app/accounting/parcelle_routes.h"

#include <map>
#include <set>
#include <string>

#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/accounting/models_contabilita.h"
#include "app/core/registry.h"
#include "app/registry/persone.h"
#include "app/accounting/fatture_routes.h"
#include "app/accounting/fee_calc.h"
#include "platform/sql/dialect.h"

namespace novatrio {

namespace web = platform::web;
using platform::sql::Session;
using platform::util::Date;

namespace {

constexpr const char* kNotFound = "Parcella non trovata.";
using documenti::cliente_of;
using documenti::documento_value;
using documenti::incassato;

Decimal zero_amount() { return *Decimal::parse("0.00"); }

DocumentoOnorario find_parcella(Session& db, std::int64_t id) {
  return documenti::find_documento(db, id, documento_tipo::parcella, kNotFound);
}

// parcella_12.pdf: the number alone names it (no year), the id standing in for a missing one.
std::string numero_parcella(const DocumentoOnorario& d) { return std::to_string(d.numero ? *d.numero : d.id); }
std::string pdf_filename(const DocumentoOnorario& d) { return "parcella_" + numero_parcella(d) + ".pdf"; }

std::optional<DocumentoOnorario> fattura_da(Session& db, std::int64_t parcella_id) {
  auto found = documenti_onorari_table().select(db, "WHERE tipo = ? AND documento_origine_id = ? ORDER BY id LIMIT 1",
                                                std::string(documento_tipo::fattura), parcella_id);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<DocumentoOnorario> fattura_collegata(Session& db, const DocumentoOnorario& p) { return fattura_da(db, p.id); }

// --- the form posts -------------------------------------------------------

using documenti::kAliquote;
using documenti::kImporti;
using documenti::Switches;

// A new fee note reads an absent net fee or expenses as 0.00.
bool zero_when_absent(const documenti::AmountField& a) {
  return a.member == &DocumentoOnorario::compenso_netto || a.member == &DocumentoOnorario::spese;
}

struct Posted {
  DocumentoOnorario doc;               // every value read, ready to store
  Switches use;
  std::optional<std::int64_t> numero;  // the number read, when it is an integer
  std::string numero_typed;            // what the number field held
  std::optional<std::string> numero_error;
  std::optional<std::string> calc_error;
  documenti::FieldErrors refused;      // amounts and rates that cannot be read or stored
  bool calcola = false;
  bool calculated = false;             // a calculation replaced the amounts read
};

std::optional<Date> posted_date(const web::Request& req, std::string_view name) {
  auto v = req.form_value(name);
  if (!v) return std::nullopt;
  return platform::util::parse_iso_date(trim(*v));
}

// The number check of both posts, first failing rule wins.
void read_numero(const web::Request& req, Session& db, const DocumentoOnorario* stored, Posted& p) {
  const std::int64_t target_year = *p.doc.anno;
  std::string raw_numero = trim(req.form_value("numero").value_or(""));
  p.numero_typed = raw_numero;
  if (raw_numero.empty()) {
    p.numero_error = "Il numero della parcella è obbligatorio.";
  } else if (auto n = web::parse_int(raw_numero); !n) {
    p.numero_error = "Il numero della parcella deve essere un intero valido.";
  } else {
    p.numero = n;
    if (*n <= 0) {
      p.numero_error = "Il numero della parcella deve essere un intero positivo.";
    } else if (db.scalar<std::int64_t>(
                   "SELECT COUNT(*) FROM documenti_onorari WHERE tipo = ? AND numero = ? AND anno = ? AND id <> ?",
                   std::string(documento_tipo::parcella), *n, target_year,
                   stored ? stored->id : std::int64_t{0}) > 0) {
      p.numero_error = "Esiste già una parcella con numero " + std::to_string(*n) + " nell'anno " +
                       std::to_string(target_year) + ". Scegli un numero diverso.";
    }
  }
  p.doc.numero = p.numero;
}

// The ten amounts and four rates. Empty fields: a new fee note has 0.00 net
// fee and expenses and nothing else; an edit keeps the stored amount (0.00
// when that is empty) and the stored rate when it is set and not zero. A
// rate still empty beside an amount being saved is the one that amount was
// computed with (rate_behind); a calculation takes the settings default. A
// field that cannot be read or stored is refused.
void read_amounts(const web::Request& req, const ImpostazioniContabilita& settings, const DocumentoOnorario* stored,
                  bool calcola, DocumentoOnorario& d, documenti::FieldErrors& refused) {
  for (const auto& a : kImporti) {
    auto v = documenti::read_field(req, a.name, a.label, Colonna::importo, refused);
    if (!v) {
      if (stored) v = (*stored).*a.member ? (*stored).*a.member : zero_amount();
      else if (zero_when_absent(a)) v = zero_amount();
    }
    d.*a.member = v;
  }
  for (const auto& r : kAliquote) {
    auto v = documenti::read_field(req, r.name, r.label, Colonna::percentuale, refused);
    // A stored zero counts as never set.
    if (const auto& kept = stored ? (*stored).*r.member : std::nullopt; !v && kept && !kept->is_zero()) v = kept;
    if (!v && !calcola && d.*r.amount) v = documenti::rate_behind(d, r, settings.*r.fallback);
    else if (!v && stored) v = settings.*r.fallback;
    d.*r.member = v;
  }
}

// The amounts are kept as typed, but the stamp duty is the server's: the
// typed total, which included the stamp duty the form showed beside it
// (its hidden field `bollo_nel_totale`; without it, the stored one), now
// includes the stamp duty its amounts call for.
void keep_bollo_in_total(const web::Request& req, const DocumentoOnorario* stored,
                         const ImpostazioniContabilita& settings, DocumentoOnorario& d) {
  Decimal included = stored ? documenti::bollo_nel_totale(*stored) : Decimal(0);
  if (auto raw = req.form_value("bollo_nel_totale")) {
    auto v = fee_calc::_to_decimal(*raw);
    included = v && v->sign() >= 0 && *v <= documenti::importo_bollo() ? *v : Decimal(0);
  }
  documenti::set_bollo(d, settings);
  if (!d.totale) return;
  const Decimal totale = *d.totale - included + documenti::bollo_nel_totale(d);
  if (fits_column(totale, Colonna::importo)) d.totale = totale;
}

// The calculate actions on the amounts read: true when they replaced them,
// false with the message in `p.calc_error`.
bool calculate(Posted& p, const std::string& azione, const ImpostazioniContabilita& settings) {
  DocumentoOnorario& d = p.doc;
  const fee_calc::CalcOptions o = documenti::calc_options(d, p.use);
  try {
    // The total asked for includes the stamp duty charged to the client.
    documenti::set_amounts(
        d,
        azione == "calcola_da_compenso"
            ? fee_calc::_calc_from_compenso_netto(*d.compenso_netto, *d.spese, settings, regime_of(d, settings), o)
            : documenti::calc_from_totale(d.totale.value_or(zero_amount()), *d.spese, settings,
                                          regime_of(d, settings), o),
        settings);
    // The form shows, and a save then stores, the rates the amounts came from.
    documenti::set_rates_used(d, o, settings);
    return true;
  } catch (const std::exception& e) {  // CalcError, or a decimal out of range
    p.calc_error = std::string("Errore nel calcolo automatico: ") + e.what() +
                   ". Verifica le impostazioni contabili e i dati inseriti.";
    return false;
  }
}

// Reads both posts. `stored` is the fee note being edited (nullptr for a new
// one): its values stand in for fields left empty or unreadable where the
// edit form keeps them.
Posted read_post(const web::Request& req, Session& db, const ImpostazioniContabilita& settings,
                 const DocumentoOnorario* stored) {
  Posted p;
  // A new fee note takes the settings' regime, a stored one keeps its own.
  const RegimeFiscale regime = stored ? regime_of(*stored, settings) : settings.regime();
  const bool flat = regime == RegimeFiscale::forfettario;
  auto on = [&req](std::string_view name) { return req.form_value(name).has_value(); };

  p.use.rimborso = on("attiva_rimborso");
  p.use.cassa = on("attiva_cassa");
  p.use.iva = on("attiva_iva") && !flat;
  p.use.ritenuta = on("attiva_ritenuta") && !flat;

  DocumentoOnorario& d = p.doc;
  if (stored) d = *stored;
  d.tipo = documento_tipo::parcella;
  d.regime_fiscale = to_text(regime);

  auto ident = [&req](std::string_view name) -> std::optional<std::int64_t> {
    auto v = req.form_value(name);
    return v ? web::parse_int(*v) : std::nullopt;
  };
  d.persona_id = ident("persona_id");
  d.pratica_id = ident("pratica_id");

  const Date today = platform::util::local_today();
  if (auto date = posted_date(req, "data_documento")) d.data_documento = date;
  else d.data_documento = (stored && stored->data_documento) ? *stored->data_documento : today;
  d.anno = d.data_documento->year();

  read_numero(req, db, stored, p);

  const std::string azione = req.form_value("azione").value_or("salva");
  p.calcola = azione == "calcola_da_compenso" || azione == "calcola_da_totale";
  read_amounts(req, settings, stored, p.calcola, d, p.refused);
  // The edit form cannot clear the payment data: empty keeps what is stored.
  if (auto date = posted_date(req, "data_incasso")) d.data_incasso = date;
  else d.data_incasso = stored ? stored->data_incasso : std::nullopt;
  if (auto amount = documenti::read_field(req, "importo_incassato", "Importo incassato", Colonna::importo, p.refused))
    d.importo_incassato = amount;
  else d.importo_incassato = stored ? stored->importo_incassato : std::nullopt;
  std::string metodo = trim(req.form_value("metodo_pagamento").value_or(""));
  if (!metodo.empty()) d.metodo_pagamento = metodo;
  else d.metodo_pagamento = stored ? stored->metodo_pagamento : std::nullopt;
  d.split_payment = on("split_payment") && !flat;
  std::string descrizione = trim(req.form_value("descrizione").value_or(""));
  d.descrizione = descrizione.empty() ? std::nullopt : std::optional<std::string>(descrizione);

  p.calculated = p.calcola && p.refused.empty() && calculate(p, azione, settings);
  if (!p.calculated) keep_bollo_in_total(req, stored, settings, d);
  return p;
}

// What a save stores, on a new record or onto the stored one.
void prepare_for_storage(DocumentoOnorario& d, const ImpostazioniContabilita& settings) {
  documenti::apply_regime(d, regime_of(d, settings));
}

struct FormLists {
  jinja::Value persone, pratiche;
};

FormLists form_lists(Session& db) {
  jinja::List persone, pratiche;
  for (const auto& p : persone_table().select(
           db, "WHERE " + platform::sql::is_true("is_cliente") + " ORDER BY cognome, nome, denominazione, id")) {
    std::string label = build_persona_label(p);
    persone.push_back(record_object(persone_table(), p, {{"label", jinja::Value(std::move(label))}}));
  }
  // Thousands of rows: read lazily, only the columns the form shows.
  for (const auto& p : pratiche_table().select(db, "ORDER BY id DESC")) pratiche.push_back(record_object(pratiche_table(), p));
  return {jinja::Value(std::move(persone)), jinja::Value(std::move(pratiche))};
}

template <class T>
jinja::Value opt_value(const std::optional<T>& v) {
  return v ? jinja::Value(*v) : jinja::Value(nullptr);
}

}  // namespace

std::int64_t _next_parcella_numero(Session& db, std::optional<std::int64_t> year) {
  return documenti::next_numero(db, documento_tipo::parcella, year);
}

std::int64_t _next_fattura_numero(Session& db, std::optional<std::int64_t> year) {
  return documenti::next_numero(db, documento_tipo::fattura, year);
}

namespace {

// ---- list -------------------------------------------------------------

web::Response list_page(Ctx& c) {
  const ListChunk chunk = read_list_chunk(c.req);
  documenti::Listing listing;
  jinja::Map ctx = documenti::list_page_context(c.db, documento_tipo::parcella, c.req, chunk, "parcelle", listing);
  std::set<std::int64_t> listed;
  for (const auto& d : listing.documenti) listed.insert(d.id);
  jinja::Map fatture_per_parcella;
  // Descending, so that the oldest invoice of a fee note is the one kept.
  for (const auto& f : documenti::documenti_linked(c.db, documento_tipo::fattura, documenti::Link::origine, listed))
    fatture_per_parcella.set(std::to_string(*f.documento_origine_id), documento_value(f));
  ctx.set("fatture_per_parcella", jinja::Value(std::move(fatture_per_parcella)));
  return c.page(chunk.rows_only ? "_parcelle_righe.html" : "contabilita_parcelle_list.html", std::move(ctx));
}

// ---- forms ------------------------------------------------------------

struct FormView {
  std::optional<std::int64_t> next, numero_corrente;
  std::optional<std::string> error;
  const DocumentoOnorario* doc = nullptr;  // the fee note shown; nothing on a first new form
  std::optional<Persona> cliente;
  std::optional<Switches> use;
  // A post shown again: its number field and, unless a calculation replaced
  // them, its number fields exactly as typed; the messages on its fields.
  const Posted* posted = nullptr;
  const web::Request* typed = nullptr;
  documenti::FieldErrors fields;
};

web::Response form_page(Ctx& c, const ImpostazioniContabilita& settings, FormView v) {
  FormLists lists = form_lists(c.db);
  const DocumentoOnorario none;
  const DocumentoOnorario& shown = v.doc ? *v.doc : none;
  jinja::Map ctx{{"settings", record_value(contabilita_impostazioni_table(), settings)},
                 {"regime", to_text(regime_of(shown, settings))},
                 {"persone", std::move(lists.persone)},
                 {"pratiche", std::move(lists.pratiche)},
                 {"today", platform::util::to_iso(platform::util::local_today())},
                 {"next_numero", opt_value(v.next)},
                 {"numero_corrente", opt_value(v.numero_corrente)},
                 {"error", opt_value(v.error)},
                 {"documento", v.doc ? documento_value(shown, v.cliente) : jinja::Value(nullptr)},
                 {"campi", v.typed ? documenti::number_fields(*v.typed) : documenti::number_fields(shown)},
                 {"field_errors", v.fields.by_field()}};
  if (v.posted) ctx.set("numero_inserito", v.posted->numero_typed);
  if (v.use) {
    ctx.set("use_rimborso", v.use->rimborso);
    ctx.set("use_cassa", v.use->cassa);
    ctx.set("use_iva", v.use->iva);
    ctx.set("use_ritenuta", v.use->ritenuta);
  }
  // Amounts that cannot be read or stored refuse the post; the number
  // messages keep the page's 200.
  const bool refusing = v.posted && !v.posted->refused.empty();
  return c.page("contabilita_parcella_form.html", std::move(ctx), refusing ? 400 : 200);
}

web::Response new_form(Ctx& c) {
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, c.db);
  std::int64_t next = _next_parcella_numero(c.db, platform::util::local_today().year());
  // Opened from a person's or a practice's page: that client, that practice.
  DocumentoOnorario start = documenti::prefilled(c.db, c.req);
  const bool started = start.persona_id || start.pratica_id;
  FormView v;
  v.next = next;
  if (started) v.doc = &start;
  return form_page(c, settings, std::move(v));
}

web::Response edit_form(Ctx& c) {
  DocumentoOnorario d = find_parcella(c.db, c.req.path_int("documento_id"));
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, c.db);
  Switches use;
  use.rimborso = d.rimborso_forfetario && d.rimborso_forfetario->sign() > 0;
  use.cassa = d.cassa && d.cassa->sign() > 0;
  use.iva = d.iva.has_value();
  use.ritenuta = d.ritenuta.has_value();
  // The rate fields show what the stored amounts were computed with.
  DocumentoOnorario shown = d;
  documenti::fill_missing_rates(shown, settings);
  FormView v;
  v.numero_corrente = d.numero;
  v.doc = &shown;
  v.cliente = cliente_of(c.db, d);
  v.use = use;
  return form_page(c, settings, std::move(v));
}

// Both posts: calculate (render, store nothing), refuse (render), or save.
web::Response handle_post(Ctx& c, std::optional<std::int64_t> edit_id) {
  Session& db = c.db;
  std::optional<DocumentoOnorario> stored;
  if (edit_id) stored = find_parcella(db, *edit_id);
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, db);
  // The duplicate check and the write see the same state.
  db.begin_write();
  Posted p = read_post(c.req, db, settings, stored ? &*stored : nullptr);

  auto again = [&](std::optional<std::string> error) {
    DocumentoOnorario shown = p.doc;
    shown.id = 0;
    if (!stored) shown.stato.clear();
    FormView v;
    v.next = _next_parcella_numero(db, platform::util::local_today().year());
    v.numero_corrente = p.numero;
    v.error = std::move(error);
    v.doc = &shown;
    v.use = p.use;
    v.posted = &p;
    if (!p.calculated) v.typed = &c.req;
    if (p.numero_error) v.fields.add("numero", *p.numero_error);
    for (const auto& e : p.refused.entries) v.fields.add(e.name, e.message);
    return form_page(c, settings, std::move(v));
  };
  if (!p.refused.empty()) {
    std::string error = p.numero_error.value_or("");
    for (const auto& m : p.refused.messages()) error += (error.empty() ? "" : " ") + m;
    return again(error);
  }
  if (p.calcola) return again(p.calc_error ? p.calc_error : p.numero_error);
  if (p.numero_error) return again(p.numero_error);

  DocumentoOnorario d = p.doc;
  prepare_for_storage(d, settings);
  if (!documenti::store_documento(db, d, !stored))
    return again(std::string("Il cliente o la pratica indicati non esistono."));
  return web::Response::redirect("/contabilita/parcelle/" + std::to_string(d.id), 303);
}

// The invoice of a paid fee note.
web::Response genera_fattura(Ctx& c) {
  Session& db = c.db;
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, db);
  db.begin_write();
  DocumentoOnorario p = find_parcella(db, c.req.path_int("documento_id"));
  if (fattura_da(db, p.id))
    throw web::HttpError(400, "Impossibile generare fattura: esiste già una fattura collegata a questa parcella.");
  if (!p.totale || p.totale->sign() <= 0)
    throw web::HttpError(400, "Impossibile generare fattura: la parcella non ha un totale valido.");
  if (incassato(p) < *p.totale)
    throw web::HttpError(400,
                         "Impossibile generare fattura: la parcella non risulta completamente pagata. "
                         "Registra prima l'incasso totale.");

  const Date data = p.data_incasso ? *p.data_incasso : platform::util::local_today();
  DocumentoOnorario f;
  f.tipo = documento_tipo::fattura;
  f.stato = documento_stato::bozza;
  f.anno = data.year();
  f.numero = _next_fattura_numero(db, f.anno);
  f.data_documento = data;
  documenti::copy_fee_fields(p, f);
  // The invoice states the fee note's amounts, so it keeps their regime.
  f.regime_fiscale = to_text(regime_of(p, settings));
  // A fee note saved with its rates left empty: the invoice is given the
  // ones its amounts came from, so that an edit recomputes the same amounts.
  documenti::fill_missing_rates(f, settings);
  f.documento_origine_id = p.id;
  documenti_onorari_table().insert(db, f);
  db.commit();
  return web::Response::redirect("/contabilita/fatture/" + std::to_string(f.id), 303);
}

}  // namespace

void mount_contabilita_parcelle(Routes& r) {
  r.get("/contabilita/parcelle", list_page);
  r.get("/contabilita/parcelle/new", new_form);
  r.get("/contabilita/parcelle/{documento_id:int}/edit", edit_form);
  r.post("/contabilita/parcelle/new", [](Ctx& c) { return handle_post(c, std::nullopt); });
  r.post("/contabilita/parcelle/{documento_id:int}/edit",
         [](Ctx& c) { return handle_post(c, c.req.path_int("documento_id")); });

  // ---- detail, PDF, delete, e-mail ----------------------------------------------
  static const documenti::KindRoutes kParcelle{documento_tipo::parcella,
                                               "/contabilita/parcelle",
                                               kNotFound,
                                               "contabilita_parcella_pdf.html",
                                               "parcella",
                                               pdf_filename,
                                               numero_parcella,
                                               false,
                                               "",
                                               "contabilita_parcella_detail.html",
                                               "fattura_collegata",
                                               fattura_collegata};
  documenti::mount_documento_routes(r, kParcelle);

  r.post("/contabilita/parcelle/{documento_id:int}/genera_fattura", genera_fattura);
}

}  // namespace novatrio
