// Credit notes: the form opened from an invoice, prefilled with what the
// invoice still has to be credited and refusing more; the list, the detail
// page, the PDF, deletion and e-mail to the client.
#include "app/accounting/note_credito_routes.h"

#include <map>
#include <set>
#include <string>

#include "app/accounting/contabilita.h"
#include "app/accounting/contabilita_documenti.h"
#include "app/accounting/fee_calc.h"
#include "app/accounting/note_credito.h"
#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/core/registry.h"

namespace novatrio {

namespace web = platform::web;
using platform::sql::Session;
using platform::util::Date;

namespace {

constexpr const char* kNotFound = "Nota di credito non trovata.";
constexpr const char* kFatturaNotFound = "Fattura non trovata.";
using documenti::documento_value;

// nota_credito_3_2025.pdf; the id stands in for a missing number.
std::string pdf_filename(const DocumentoOnorario& d) {
  return "nota_credito_" + std::to_string(d.numero ? *d.numero : d.id) + "_" +
         (d.anno ? std::to_string(*d.anno) : "") + ".pdf";
}
std::string numero_documento(const DocumentoOnorario& d) {
  return std::to_string(d.numero ? *d.numero : d.id) + "/" + (d.anno ? std::to_string(*d.anno) : "");
}

std::optional<DocumentoOnorario> fattura_origine(Session& db, const DocumentoOnorario& n) {
  if (!n.documento_origine_id) return std::nullopt;
  auto f = documenti_onorari_table().get(db, *n.documento_origine_id);
  if (!f || f->tipo != documento_tipo::fattura) return std::nullopt;
  return f;
}

// The electronic file's keys, which the einvoice area adds as for invoices.
void nota_sections(Ctx& c, const DocumentoOnorario& d, jinja::Map& ctx) {
  for (const auto& section : c.app.fattura_page_sections) section(c.db, c.req, d.id, ctx);
}

const documenti::KindRoutes kNoteRoutes{documento_tipo::nota_credito,
                                        "/contabilita/note_credito",
                                        kNotFound,
                                        "contabilita_nota_credito_pdf.html",
                                        "nota di credito",
                                        pdf_filename,
                                        numero_documento,
                                        true,
                                        "?deleted=1",
                                        "contabilita_nota_credito_detail.html",
                                        "fattura_origine",
                                        fattura_origine,
                                        nota_sections};

std::string euro(const Decimal& v) { return v.to_italian(2) + " €"; }

// ---- list -------------------------------------------------------------

web::Response list_page(Ctx& c) {
  const ListChunk chunk = read_list_chunk(c.req);
  documenti::Listing listing;
  jinja::Map ctx = documenti::list_page_context(c.db, documento_tipo::nota_credito, c.req, chunk, "note", listing);
  std::set<std::int64_t> origini;
  for (const auto& d : listing.documenti)
    if (d.documento_origine_id) origini.insert(*d.documento_origine_id);
  std::map<std::int64_t, jinja::Value> fatture;
  for (const auto& f : documenti::documenti_linked(c.db, documento_tipo::fattura, documenti::Link::id, origini))
    fatture.emplace(f.id, documento_value(f));
  jinja::Map per_nota;
  for (const auto& d : listing.documenti)
    if (d.documento_origine_id)
      if (auto it = fatture.find(*d.documento_origine_id); it != fatture.end())
        per_nota.set(std::to_string(d.id), it->second);
  ctx.set("fatture_per_nota", jinja::Value(std::move(per_nota)));
  return c.page(chunk.rows_only ? "_note_credito_righe.html" : "contabilita_note_credito_list.html", std::move(ctx));
}

// ---- the form from an invoice -------------------------------------------

DocumentoOnorario find_fattura(Session& db, const web::Request& req) {
  return documenti::find_documento(db, req.path_int("documento_id"), documento_tipo::fattura, kFatturaNotFound);
}

void refuse_when_credited(const DocumentoOnorario& f, const note_credito::Residuo& r) {
  if (r.nulla())
    throw web::HttpError(400, "La fattura " + numero_per_anno(f) + " è già interamente stornata dalle sue note di credito.");
}

struct FormView {
  jinja::Value numero, anno, data, descrizione;
  jinja::Value campi;  // compenso_netto, spese as shown
  documenti::FieldErrors errors;
  int status = 200;
};

web::Response form_page(Ctx& c, const DocumentoOnorario& f, const note_credito::Residuo& r, FormView v) {
  jinja::List errors;
  for (auto& e : v.errors.messages()) errors.emplace_back(std::move(e));
  jinja::Map ctx{{"fattura", documento_value(f, documenti::cliente_of(c.db, f))},
                 {"residuo", jinja::Map{{"compenso_netto", r.compenso_netto.to_fixed(2)},
                                        {"spese", r.spese.to_fixed(2)},
                                        {"totale", r.totale.to_fixed(2)}}},
                 {"numero", std::move(v.numero)},
                 {"anno", std::move(v.anno)},
                 {"data_documento", std::move(v.data)},
                 {"descrizione", std::move(v.descrizione)},
                 {"campi", std::move(v.campi)},
                 {"errors", jinja::Value(std::move(errors))},
                 {"field_errors", v.errors.by_field()}};
  return c.page("contabilita_nota_credito_form.html", std::move(ctx), v.status);
}

web::Response new_form(Ctx& c) {
  DocumentoOnorario f = find_fattura(c.db, c.req);
  const note_credito::Residuo r = note_credito::residuo(c.db, f);
  refuse_when_credited(f, r);
  const Date today = platform::util::local_today();
  FormView v;
  v.numero = documenti::next_numero(c.db, documento_tipo::nota_credito, today.year());
  v.anno = today.year();
  v.data = platform::util::to_iso(today);
  v.descrizione = "Storno della fattura n. " + numero_per_anno(f) +
                  (f.data_documento ? " del " + platform::util::format_it(*f.data_documento) : std::string());
  v.campi = jinja::Map{{"compenso_netto", documenti::input_text(r.compenso_netto)},
                       {"spese", documenti::input_text(r.spese)}};
  return form_page(c, f, r, std::move(v));
}

web::Response create(Ctx& c) {
  Session& db = c.db;
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, db);
  // The remainder read and the note written in one transaction: two posts
  // at once cannot both credit the same part.
  db.begin_write();
  DocumentoOnorario f = find_fattura(db, c.req);
  const note_credito::Residuo r = note_credito::residuo(db, f);
  refuse_when_credited(f, r);

  const web::Request& req = c.req;
  FormView v;
  documenti::FieldErrors& e = v.errors;
  const std::int64_t numero = *req.integer("numero"), anno = *req.integer("anno");
  if (numero <= 0) e.add("numero", "Il numero della nota di credito deve essere un intero positivo.");
  if (anno <= 0) e.add("anno", "L'anno della nota di credito deve essere un intero positivo.");
  if (numero > 0 && anno > 0 &&
      db.scalar<std::int64_t>("SELECT COUNT(*) FROM documenti_onorari WHERE tipo = ? AND numero = ? AND anno = ?",
                              std::string(documento_tipo::nota_credito), numero, anno) > 0)
    e.add("numero", "Esiste già una nota di credito con numero " + std::to_string(numero) + "/" + std::to_string(anno));
  const auto data = platform::util::parse_iso_date(trim(req.form_value("data_documento").value_or("")));
  if (!data) e.add("data_documento", "Data documento non valida");

  auto netto = documenti::read_field(req, "compenso_netto", "Compenso netto", Colonna::importo, e);
  auto spese = documenti::read_field(req, "spese", "Spese anticipate", Colonna::importo, e);
  const Decimal n = fee_calc::round_amount(netto.value_or(Decimal(0)));
  const Decimal s = fee_calc::round_amount(spese.value_or(Decimal(0)));
  if (!e.has("compenso_netto") && n > r.compenso_netto)
    e.add("compenso_netto", "Supera quanto resta da stornare della fattura: " + euro(r.compenso_netto) + ".");
  if (!e.has("spese") && s > r.spese)
    e.add("spese", "Supera quanto resta da stornare della fattura: " + euro(r.spese) + ".");
  if (!e.has("compenso_netto") && !e.has("spese") && n.sign() <= 0 && s.sign() <= 0)
    e.add("compenso_netto", "Indica un importo da stornare.");

  DocumentoOnorario nota;
  if (e.empty()) {
    // The invoice credited whole by one note: its own figures, exactly.
    const bool intera = note_credito::note_of(db, f.id).empty() && n == r.compenso_netto && s == r.spese;
    try {
      nota = note_credito::nota_di(f, n, s, intera, settings);
    } catch (const std::exception& x) {  // CalcError, or a decimal out of range
      e.add("", std::string("Errore nel calcolo: ") + x.what());
    }
    if (e.empty() && note_credito::totale_senza_bollo(nota) > r.totale)
      e.add("compenso_netto", "Il totale della nota di credito (" + euro(note_credito::totale_senza_bollo(nota)) +
                                  ") supera quanto resta da stornare della fattura: " + euro(r.totale) + ".");
  }
  if (!e.empty()) {
    db.rollback();
    v.numero = req.form_value("numero").value_or("");
    v.anno = req.form_value("anno").value_or("");
    v.data = data ? jinja::Value(platform::util::to_iso(*data)) : jinja::Value("");
    v.descrizione = req.form_value("descrizione").value_or("");
    v.campi = jinja::Map{{"compenso_netto", req.form_value("compenso_netto").value_or("")},
                         {"spese", req.form_value("spese").value_or("")}};
    v.status = 400;
    return form_page(c, f, r, std::move(v));
  }
  nota.numero = numero;
  nota.anno = anno;
  nota.data_documento = data;
  if (auto text = req.form_value("descrizione")) nota.descrizione = *text;
  if (!documenti::store_documento(db, nota, true))
    throw web::HttpError(400, "Il cliente o la pratica della fattura non esistono più.");
  return web::Response::redirect("/contabilita/note_credito/" + std::to_string(nota.id) + "?created=1", 303);
}

}  // namespace

void mount_contabilita_note_credito(Routes& r) {
  r.get("/contabilita/note_credito", list_page);
  r.get("/contabilita/fatture/{documento_id:int}/nota_credito", new_form);
  const std::vector<web::Input> inputs = {web::form("numero", web::Kind::Int, web::required),
                                          web::form("anno", web::Kind::Int, web::required),
                                          web::form("data_documento", web::Kind::Text, web::required)};
  r.post("/contabilita/fatture/{documento_id:int}/nota_credito", inputs, create);
  documenti::mount_documento_routes(r, kNoteRoutes);
}

const documenti::KindRoutes& note_credito_kind_routes() { return kNoteRoutes; }

}  // namespace novatrio
