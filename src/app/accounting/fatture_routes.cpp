// Invoices: the list with filters and search, the new and edit forms where
// the server computes every amount from the net fee, the detail page, the
// PDF, deletion and sending the PDF to the client by e-mail.
#include "app/accounting/fatture_routes.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/core/registry.h"
#include "app/registry/persone.h"
#include "app/accounting/fee_calc.h"
#include "app/accounting/note_credito.h"

namespace novatrio {

namespace web = platform::web;
using platform::sql::Session;
using platform::util::Date;

namespace {

constexpr const char* kNotFound = "Fattura non trovata.";
constexpr const char* kNotFoundForm = "Fattura non trovata";  // the edit routes word it without the stop
using documenti::cliente_of;
using documenti::documento_value;

DocumentoOnorario find_fattura(Session& db, std::int64_t id, const char* not_found = kNotFound) {
  return documenti::find_documento(db, id, documento_tipo::fattura, not_found);
}

std::optional<DocumentoOnorario> parcella_origine(Session& db, const DocumentoOnorario& f) {
  if (!f.documento_origine_id) return std::nullopt;
  auto p = documenti_onorari_table().get(db, *f.documento_origine_id);
  if (!p || p->tipo != documento_tipo::parcella) return std::nullopt;
  return p;
}

// fattura_12_2025.pdf; the id stands in for a missing number, nothing for a missing year.
std::string pdf_filename(const DocumentoOnorario& d) {
  return "fattura_" + std::to_string(d.numero ? *d.numero : d.id) + "_" + (d.anno ? std::to_string(*d.anno) : "") +
         ".pdf";
}
// 12/2025, or 12/ without a year.
std::string numero_documento(const DocumentoOnorario& d) {
  return std::to_string(d.numero ? *d.numero : d.id) + "/" + (d.anno ? std::to_string(*d.anno) : "");
}

bool positive(const std::optional<Decimal>& v) { return v && v->sign() > 0; }

// The invoice's credit notes, whether it can still be credited, and the
// keys other areas add to the detail page (the electronic invoice's).
void fattura_sections(Ctx& c, const DocumentoOnorario& d, jinja::Map& ctx) {
  jinja::List note;
  for (const auto& n : note_credito::note_of(c.db, d.id)) note.push_back(documento_value(n));
  ctx.set("note_credito", jinja::Value(std::move(note)));
  ctx.set("stornabile", !note_credito::residuo(c.db, d).nulla());
  for (const auto& section : c.app.fattura_page_sections) section(c.db, c.req, d.id, ctx);
}

const documenti::KindRoutes kFattureRoutes{documento_tipo::fattura,
                                           "/contabilita/fatture",
                                           kNotFound,
                                           "contabilita_fattura_pdf.html",
                                           "fattura",
                                           pdf_filename,
                                           numero_documento,
                                           true,
                                           "?deleted=1",
                                           "contabilita_fattura_detail.html",
                                           "parcella_origine",
                                           parcella_origine,
                                           fattura_sections};

using documenti::kAliquote;
using documenti::Switches;

// What one post of the form says, read in the order of the checks.
struct Posted {
  documenti::FieldErrors errors;  // every message, on its field
  std::int64_t numero = 0, anno = 0;
  std::optional<Date> data;
  std::optional<std::int64_t> persona_id, pratica_id;
  std::optional<std::string> descrizione;
  std::optional<Decimal> netto, totale;
  Decimal spese;
  fee_calc::CalcOptions options;  // switches, split payment and the typed percentages
  Switches use;
  std::optional<Date> data_incasso;
  std::optional<Decimal> importo_incassato;
  std::optional<std::string> metodo_pagamento;
  std::optional<std::string> cig, cup;  // upper-cased; empty: none
  std::string azione;
  // A new invoice takes the settings' regime, a stored one keeps its own.
  RegimeFiscale regime = RegimeFiscale::ordinario;
  documenti::FieldErrors refused;  // amounts and rates that cannot be read or stored, also in `errors`
};

std::optional<std::int64_t> ident(const web::Request& req, std::string_view name) {
  auto v = req.form_value(name);
  return v ? web::parse_int(trim(*v)) : std::nullopt;
}

// The amounts, the switches and the typed percentages. A field that
// cannot be read or stored adds its message.
void read_amounts(const web::Request& req, const ImpostazioniContabilita& settings, const DocumentoOnorario* stored,
                  Posted& p) {
  auto amount = [&](std::string_view name, std::string_view label,
                    documenti::Sign sign = documenti::Sign::non_negative) {
    return documenti::read_field(req, name, label, Colonna::importo, p.refused, sign);
  };
  // Both have their own refusal of what is not above zero.
  p.netto = amount("compenso_netto", "Compenso netto", documenti::Sign::any);
  p.totale = amount("totale", "Totale da pagare", documenti::Sign::any);
  p.spese = amount("spese", "Spese anticipate").value_or(Decimal(0));
  for (const auto& r : kAliquote) {
    auto& rate = p.options.*r.option;
    rate = documenti::read_field(req, r.name, r.label, Colonna::percentuale, p.refused);
    // An invoice stored without this rate beside its amount: the rate the
    // amount came from, not today's default.
    if (!rate && stored && !((*stored).*r.member)) rate = documenti::rate_behind(*stored, r, settings.*r.fallback);
  }
  for (const auto& e : p.refused.entries) p.errors.add(e.name, e.message);
  auto on = [&req](std::string_view name) { return req.form_value(name).has_value(); };
  p.use = {on("use_rimborso"), on("use_cassa"), on("use_iva"), on("use_ritenuta")};
  p.options.use_rimborso = p.use.rimborso;
  p.options.use_cassa = p.use.cassa;
  p.options.use_iva = p.use.iva;
  p.options.use_ritenuta = p.use.ritenuta;
  p.options.split_payment = on("split_payment");
  if (auto v = req.form_value("descrizione")) p.descrizione = *v;
}

// The payment. The edit form cannot clear the payment data: an empty or
// unreadable date, an empty amount or method keeps what is stored.
void read_payment(const web::Request& req, const DocumentoOnorario* stored, Posted& p) {
  if (auto raw = req.form_value("data_incasso")) {
    p.data_incasso = platform::util::parse_iso_date(trim(*raw));
    if (!p.data_incasso) {
      if (stored) p.data_incasso = stored->data_incasso;
      else p.errors.add("data_incasso", "Data incasso non valida");
    }
  } else if (stored) {
    p.data_incasso = stored->data_incasso;
  }
  const std::size_t before = p.refused.entries.size();
  if (auto amount = documenti::read_field(req, "importo_incassato", "Importo incassato", Colonna::importo, p.refused))
    p.importo_incassato = fee_calc::round_amount(*amount);
  else p.importo_incassato = stored ? stored->importo_incassato : std::optional<Decimal>(Decimal(0));
  if (p.refused.entries.size() > before) p.errors.add("importo_incassato", p.refused.entries.back().message);
  std::string metodo = trim(req.form_value("metodo_pagamento").value_or(""));
  if (!metodo.empty() || !stored) p.metodo_pagamento = metodo;
  else p.metodo_pagamento = stored->metodo_pagamento;
}

// The tender's (CIG) and the project's (CUP) codes a public client asks the
// invoice to carry: empty, or letters and digits of their fixed length.
void read_codici_pa(const web::Request& req, Posted& p) {
  const struct {
    const char* name;
    std::size_t length;
    std::optional<std::string> Posted::*member;
  } codes[] = {{"fe_cig", 10, &Posted::cig}, {"fe_cup", 15, &Posted::cup}};
  for (const auto& c : codes) {
    std::string v = ascii_upper(trim(req.form_value(c.name).value_or("")));
    if (v.empty()) continue;
    p.*c.member = v;
    bool ok = v.size() == c.length;
    for (char ch : v) ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'));
    if (!ok)
      p.errors.add(c.name, std::string("Il ") + (c.length == 10 ? "CIG" : "CUP") + " è di " +
                               std::to_string(c.length) + " lettere o cifre.");
  }
}

// Everything both posts say, with the messages in the order of the checks.
// `stored` is the invoice being edited, whose payment data stand in for
// fields left empty, and whose amounts for rates it was stored without.
Posted read_post(const web::Request& req, Session& db, const ImpostazioniContabilita& settings,
                 const DocumentoOnorario* stored) {
  Posted p;
  p.regime = stored ? regime_of(*stored, settings) : settings.regime();
  p.numero = *req.integer("numero");
  p.anno = *req.integer("anno");
  p.persona_id = ident(req, "persona_id");
  p.pratica_id = ident(req, "pratica_id");

  // As for fee notes, a number (and here a year) must be positive.
  if (p.numero <= 0) p.errors.add("numero", "Il numero della fattura deve essere un intero positivo.");
  if (p.anno <= 0) p.errors.add("anno", "L'anno della fattura deve essere un intero positivo.");
  if (p.numero > 0 && p.anno > 0 &&
      db.scalar<std::int64_t>(
          "SELECT COUNT(*) FROM documenti_onorari WHERE tipo = ? AND numero = ? AND anno = ? AND id <> ?",
          std::string(documento_tipo::fattura), p.numero, p.anno, stored ? stored->id : std::int64_t{0}) > 0)
    p.errors.add("numero", "Esiste già una fattura con numero " + std::to_string(p.numero) + "/" +
                               std::to_string(p.anno));

  if (!p.persona_id || *p.persona_id == 0) p.errors.add("persona_id", "Seleziona un cliente");
  else if (!persone_table().get(db, *p.persona_id)) p.errors.add("persona_id", "Cliente non valido");

  p.data = platform::util::parse_iso_date(trim(req.form_value("data_documento").value_or("")));
  if (!p.data) p.errors.add("data_documento", "Data documento non valida");

  read_amounts(req, settings, stored, p);
  read_payment(req, stored, p);
  read_codici_pa(req, p);
  p.azione = req.form_value("azione").value_or("salva");
  return p;
}

// The invoice as the calculation left it: the rate each amount was computed
// with is what is kept, so a typed 0 stays 0.00 and only an empty field takes
// the settings default (itself 0.00 when the settings have none).
void apply_posted(DocumentoOnorario& d, const Posted& p, const ImpostazioniContabilita& settings) {
  d.tipo = documento_tipo::fattura;
  d.numero = p.numero;
  d.anno = p.anno;
  d.data_documento = p.data;
  d.persona_id = p.persona_id;
  d.pratica_id = p.pratica_id;
  d.descrizione = p.descrizione;
  d.fe_cig = p.cig;
  d.fe_cup = p.cup;
  documenti::set_rates_used(d, p.options, settings);
  d.split_payment = p.options.split_payment;
  documenti::apply_regime(d, p.regime);
  d.data_incasso = p.data_incasso;
  d.importo_incassato = p.importo_incassato;
  d.metodo_pagamento = p.metodo_pagamento;
}
// The posted data, the calculation's amounts and the stamp duty they call
// for; throws fee_calc::CalcError when the total no longer fits.
void apply(DocumentoOnorario& d, const Posted& p, const fee_calc::CalcResult& r,
           const ImpostazioniContabilita& settings) {
  apply_posted(d, p, settings);
  documenti::set_amounts(d, r, settings);
}

// The calculate actions: the result, or nothing with a message in `p.errors`.
std::optional<fee_calc::CalcResult> calculate(Posted& p, const ImpostazioniContabilita& settings) {
  const bool da_compenso = p.azione == "calcola_da_compenso";
  if (da_compenso && !positive(p.netto)) {
    p.errors.add("compenso_netto", "Compenso netto deve essere un valore positivo per il calcolo");
  } else if (!da_compenso && !positive(p.totale)) {
    p.errors.add("totale", "Totale documento deve essere un valore positivo per il calcolo");
  } else {
    try {
      // The total asked for includes the stamp duty charged to the client.
      return da_compenso ? fee_calc::_calc_from_compenso_netto(*p.netto, p.spese, settings, p.regime, p.options)
                         : documenti::calc_from_totale(*p.totale, p.spese, settings, p.regime, p.options);
    } catch (const std::exception& e) {  // CalcError, or a decimal out of range
      p.errors.add("", std::string("Errore nel calcolo: ") + e.what());
    }
  }
  return std::nullopt;
}

struct FormLists {
  jinja::Value persone, pratiche;
};

// Every person, not only clients: by firm name, surname and first name on a
// first display, by firm name alone when the form comes back from a post.
FormLists form_lists(Session& db, bool after_post) {
  jinja::List persone, pratiche;
  for (const auto& p : persone_table().select(db, after_post ? "ORDER BY denominazione, id"
                                                             : "ORDER BY denominazione, cognome, nome, id")) {
    std::string label = build_persona_label(p);
    persone.push_back(record_object(persone_table(), p, {{"label", jinja::Value(std::move(label))}}));
  }
  // Thousands of rows: read lazily, only the columns the form shows.
  for (const auto& p : pratiche_table().select(db, "ORDER BY numero DESC, id DESC"))
    pratiche.push_back(record_object(pratiche_table(), p));
  return {jinja::Value(std::move(persone)), jinja::Value(std::move(pratiche))};
}

// ---- list -------------------------------------------------------------

web::Response list_page(Ctx& c) {
  const ListChunk chunk = read_list_chunk(c.req);
  documenti::Listing listing;
  jinja::Map ctx = documenti::list_page_context(c.db, documento_tipo::fattura, c.req, chunk, "fatture", listing);
  std::set<std::int64_t> origini;
  for (const auto& d : listing.documenti)
    if (d.documento_origine_id) origini.insert(*d.documento_origine_id);
  std::map<std::int64_t, jinja::Value> parcelle;
  for (const auto& p : documenti::documenti_linked(c.db, documento_tipo::parcella, documenti::Link::id, origini))
    parcelle.emplace(p.id, documento_value(p));
  jinja::Map parcelle_per_fattura;
  for (const auto& d : listing.documenti)
    if (d.documento_origine_id)
      if (auto it = parcelle.find(*d.documento_origine_id); it != parcelle.end())
        parcelle_per_fattura.set(std::to_string(d.id), it->second);
  ctx.set("parcelle_per_fattura", jinja::Value(std::move(parcelle_per_fattura)));
  return c.page(chunk.rows_only ? "_fatture_righe.html" : "contabilita_fatture_list.html", std::move(ctx));
}

// ---- forms ------------------------------------------------------------

struct FormView {
  const char* mode;
  jinja::Value documento;
  std::optional<std::int64_t> numero_suggerito, anno_suggerito;
  documenti::FieldErrors errors;
  std::optional<Switches> use;
  bool after_post;
  int status;
  // The number fields: what `doc` holds, or, for a refused post, what was typed.
  const DocumentoOnorario* doc = nullptr;
  const web::Request* typed = nullptr;
  std::optional<RegimeFiscale> regime = std::nullopt;  // of a stored invoice; unset: the settings'
};

web::Response form_page(Ctx& c, const ImpostazioniContabilita& settings, FormView v) {
  FormLists lists = form_lists(c.db, v.after_post);
  jinja::List errors;
  for (auto& e : v.errors.messages()) errors.emplace_back(std::move(e));
  const DocumentoOnorario none;
  jinja::Map ctx{{"mode", v.mode},
                 {"documento", std::move(v.documento)},
                 {"settings", record_value(contabilita_impostazioni_table(), settings)},
                 {"numero_suggerito", v.numero_suggerito ? jinja::Value(*v.numero_suggerito) : jinja::Value(nullptr)},
                 {"anno_suggerito", v.anno_suggerito ? jinja::Value(*v.anno_suggerito) : jinja::Value(nullptr)},
                 {"today", platform::util::to_iso(platform::util::local_today())},
                 {"regime", to_text(v.regime.value_or(settings.regime()))},
                 {"persone", std::move(lists.persone)},
                 {"pratiche", std::move(lists.pratiche)},
                 {"errors", jinja::Value(std::move(errors))},
                 {"field_errors", v.errors.by_field()},
                 {"campi", v.typed ? documenti::number_fields(*v.typed) : documenti::number_fields(v.doc ? *v.doc : none)}};
  if (v.use) {
    ctx.set("use_rimborso", v.use->rimborso);
    ctx.set("use_cassa", v.use->cassa);
    ctx.set("use_iva", v.use->iva);
    ctx.set("use_ritenuta", v.use->ritenuta);
  }
  return c.page("contabilita_fattura_form.html", std::move(ctx), v.status);
}

web::Response new_form(Ctx& c) {
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, c.db);
  const std::int64_t year = platform::util::local_today().year();
  FormView v{"new", nullptr, documenti::next_numero(c.db, documento_tipo::fattura, year), year, {}, std::nullopt,
             false, 200};
  // Opened from a person's or a practice's page: that client, that practice.
  DocumentoOnorario start = documenti::prefilled(c.db, c.req);
  if (start.persona_id || start.pratica_id) v.documento = documento_value(start);
  return form_page(c, settings, std::move(v));
}

web::Response edit_form(Ctx& c) {
  DocumentoOnorario d = find_fattura(c.db, c.req.path_int("documento_id"), kNotFoundForm);
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, c.db);
  const Switches use = documenti::switches_of(d);
  // The rate fields show what the stored amounts were computed with.
  DocumentoOnorario shown = d;
  documenti::fill_missing_rates(shown, settings);
  FormView v{"edit", documento_value(shown, cliente_of(c.db, d)), d.numero, d.anno, {}, use, false, 200};
  v.doc = &shown;
  v.regime = regime_of(d, settings);
  return form_page(c, settings, std::move(v));
}

// A refusal shows the form as posted: the identity, description and
// payment data read, and every number field exactly as typed.
web::Response refused_page(Ctx& c, const ImpostazioniContabilita& settings, const DocumentoOnorario* stored,
                           Posted& p) {
  Session& db = c.db;
  DocumentoOnorario shown = stored ? *stored : DocumentoOnorario{};
  apply_posted(shown, p, settings);
  for (const auto& r : kAliquote) shown.*r.member = p.options.*r.option;  // as typed, empty included
  shown.compenso_netto = p.netto;
  shown.totale = p.totale;
  shown.spese = p.spese;
  std::optional<Persona> cliente;
  if (p.persona_id) cliente = persone_table().get(db, *p.persona_id);
  FormView v{stored ? "edit" : "new", documento_value(shown, cliente), p.numero, p.anno, std::move(p.errors), p.use,
             true, 400};
  v.typed = &c.req;
  v.regime = p.regime;
  return form_page(c, settings, std::move(v));
}

// Both posts: calculate (render, store nothing), refuse (render 400) or save.
web::Response handle_post(Ctx& c, std::optional<std::int64_t> edit_id) {
  Session& db = c.db;
  std::optional<DocumentoOnorario> stored;
  if (edit_id) stored = find_fattura(db, *edit_id, kNotFoundForm);
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, db);
  const char* mode = stored ? "edit" : "new";
  // The duplicate check and the write see the same state.
  db.begin_write();
  Posted p = read_post(c.req, db, settings, stored ? &*stored : nullptr);
  const RegimeFiscale regime = p.regime;

  // Amounts that cannot be read are not calculated with.
  const bool calcola = p.azione == "calcola_da_compenso" || p.azione == "calcola_da_totale";
  if (calcola && p.refused.empty()) {
    std::optional<fee_calc::CalcResult> r = calculate(p, settings);
    DocumentoOnorario shown = stored ? *stored : DocumentoOnorario{};
    if (p.errors.empty()) {
      try {
        apply(shown, p, *r, settings);
      } catch (const fee_calc::CalcError& e) {
        p.errors.add("", std::string("Errore nel calcolo: ") + e.what());
      }
    }
    if (p.errors.empty()) {
      shown.id = 0;
      if (!stored) shown.stato.clear();
      // Nothing collected was typed: the field stays empty rather than 0,00.
      if (!stored && !c.req.form_value("importo_incassato")) shown.importo_incassato.reset();
      auto cliente = persone_table().get(db, *p.persona_id);
      FormView v{mode, documento_value(shown, cliente), p.numero, p.anno, {}, p.use, true, 200};
      v.doc = &shown;
      v.regime = p.regime;
      return form_page(c, settings, std::move(v));
    }
  }
  if (!positive(p.netto) && !p.refused.has("compenso_netto"))
    p.errors.add("compenso_netto", "Compenso netto deve essere un valore positivo");

  auto refuse = [&]() { return refused_page(c, settings, stored ? &*stored : nullptr, p); };
  if (!p.errors.empty()) return refuse();

  // The server is the authority on the amounts: whatever the form showed.
  DocumentoOnorario d = stored ? *stored : DocumentoOnorario{};
  try {
    apply(d, p, fee_calc::_calc_from_compenso_netto(*p.netto, p.spese, settings, regime, p.options), settings);
  } catch (const std::exception& e) {  // a decimal out of range
    p.errors.add("", std::string("Errore nel calcolo: ") + e.what());
    return refuse();
  }
  if (!documenti::store_documento(db, d, !stored)) {
    p.errors.add("pratica_id", "Pratica non valida");
    return refuse();
  }
  return web::Response::redirect(
      "/contabilita/fatture/" + std::to_string(d.id) + (stored ? "?updated=1" : "?created=1"), 303);
}

}  // namespace

void mount_contabilita_fatture(Routes& r) {
  r.get("/contabilita/fatture", list_page);
  r.get("/contabilita/fatture/new", new_form);
  r.get("/contabilita/fatture/{documento_id:int}/edit", edit_form);

  const std::vector<web::Input> inputs = {
      web::form("numero", web::Kind::Int, web::required), web::form("anno", web::Kind::Int, web::required),
      web::form("data_documento", web::Kind::Text, web::required),
      web::form("compenso_netto", web::Kind::Text, web::required)};
  r.post("/contabilita/fatture/new", inputs, [](Ctx& c) { return handle_post(c, std::nullopt); });
  r.post("/contabilita/fatture/{documento_id:int}/edit", inputs,
         [](Ctx& c) { return handle_post(c, c.req.path_int("documento_id")); });

  // ---- detail, PDF, delete, e-mail --------------------------------------
  documenti::mount_documento_routes(r, kFattureRoutes);
}

const documenti::KindRoutes& fatture_kind_routes() { return kFattureRoutes; }

}  // namespace novatrio
