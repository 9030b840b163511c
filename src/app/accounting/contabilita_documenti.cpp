#include "app/accounting/contabilita_documenti.h"

#include "app/core/app.h"
#include "app/core/auth.h"
#include "app/core/handler.h"
#include "app/core/jobs_routes.h"
#include "app/core/models.h"
#include "app/core/render.h"
#include "app/accounting/contabilita.h"
#include "app/core/registry.h"
#include "app/registry/persone.h"
#include "app/registry/search.h"
#include "app/core/values.h"
#include "app/mail/email_service.h"
#include "app/accounting/fee_calc.h"
#include "platform/sql/dialect.h"
#include "platform/web/router.h"

namespace novatrio::documenti {

namespace web = platform::web;
namespace sql = platform::sql;
using platform::sql::Session;

const char* const kPdfUnavailable =
    "Generazione PDF non disponibile: il motore di conversione in PDF (WeasyPrint) non è stato caricato. "
    "Verifica che le librerie di sistema che richiede siano installate, come spiegato nella sua documentazione.";

Decimal incassato(const DocumentoOnorario& d) { return d.importo_incassato.value_or(Decimal()); }

bool is_pagata(const DocumentoOnorario& d) {
  return d.importo_incassato && d.totale && *d.importo_incassato >= *d.totale;
}
bool is_non_pagata(const DocumentoOnorario& d) {
  return !d.importo_incassato || (d.totale && *d.importo_incassato < *d.totale);
}

namespace {
std::string cents(std::string_view column) { return sql::scaled_integer(column, 2); }
// The largest amount of the money columns (12 digits), in cents.
const std::string kMaxCents = "999999999999";
}  // namespace

std::string sql_pagata() {
  return "(importo_incassato IS NOT NULL AND totale IS NOT NULL AND " + cents("importo_incassato") +
         " >= " + cents("totale") + ")";
}
std::string sql_non_pagata() {
  return "(importo_incassato IS NULL OR (totale IS NOT NULL AND " + cents("importo_incassato") + " < " +
         cents("totale") + "))";
}

namespace {
// Total less the amount collected, in cents. to_fixed rounds without the
// arithmetic's 28-digit limit, so a value stored out of range still shows.
jinja::Value residuo_value(const DocumentoOnorario& d) {
  return d.totale ? jinja::Value((*d.totale - incassato(d)).to_fixed(2)) : jinja::Value(nullptr);
}
}  // namespace

jinja::Value documento_value(const DocumentoOnorario& d, const std::optional<Persona>& cliente) {
  jinja::Map m = record_value(documenti_onorari_table(), d).as_map();
  if (d.id == 0) m.set("id", nullptr);
  m.set("numero_per_anno", numero_per_anno(d));
  m.set("cliente", cliente ? record_value(persone_table(), *cliente) : jinja::Value(nullptr));
  m.set("cliente_label", cliente ? jinja::Value(build_persona_label(*cliente)) : jinja::Value(nullptr));
  m.set("pagata", is_pagata(d));
  m.set("residuo", residuo_value(d));
  m.set("bollo_nel_totale", bollo_nel_totale(d).to_fixed(2));
  return jinja::Value(std::move(m));
}

std::optional<Persona> cliente_of(Session& db, const DocumentoOnorario& d) {
  if (!d.persona_id) return std::nullopt;
  return persone_table().get(db, *d.persona_id);
}

DocumentoOnorario prefilled(Session& db, const web::Request& req) {
  DocumentoOnorario d;
  auto id = [&req](std::string_view name) -> std::optional<std::int64_t> {
    auto v = req.query_value(name);
    return v ? web::parse_int(trim(*v)) : std::nullopt;
  };
  if (auto pratica = id("pratica_id"); pratica && pratiche_table().get(db, *pratica)) {
    d.pratica_id = pratica;
    auto clienti = db.query("SELECT persona_id FROM pratica_clienti WHERE pratica_id = ? LIMIT 2", *pratica);
    if (clienti.size() == 1) d.persona_id = clienti.front().get<std::int64_t>(0);
  }
  if (auto persona = id("persona_id"); persona && persone_table().get(db, *persona)) d.persona_id = persona;
  return d;
}

std::int64_t next_numero(Session& db, std::string_view tipo, std::optional<std::int64_t> year) {
  auto top = year ? db.scalar<std::optional<std::int64_t>>(
                        "SELECT MAX(numero) FROM documenti_onorari WHERE tipo = ? AND anno = ?", std::string(tipo), *year)
                  : db.scalar<std::optional<std::int64_t>>("SELECT MAX(numero) FROM documenti_onorari WHERE tipo = ?",
                                                           std::string(tipo));
  return top ? *top + 1 : 1;
}

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One number condition of the search; a number too long for the column
// matches nothing.
void add_number_condition(std::string& where, std::vector<platform::sql::Value>& args, const std::string& digits,
                          const char* sql) {
  auto n = web::parse_int(digits);
  if (!n) {
    where += " AND " + sql::boolean(false);
    return;
  }
  where += sql;
  for (const char* c = sql; *c; ++c)
    if (*c == '?') args.emplace_back(*n);
}

}  // namespace

Listing list_documenti(Session& db, std::string_view tipo, const std::string& filtro, const std::string& q,
                       Date today, const ListChunk& chunk) {
  std::string where = "WHERE tipo = ?";
  std::vector<platform::sql::Value> args{std::string(tipo)};
  if (filtro == "pagate") {
    where += " AND " + sql_pagata();
  } else if (filtro == "non_pagate") {
    where += " AND " + sql_non_pagata();
  } else if (filtro == "scadute") {
    where += " AND data_documento IS NOT NULL AND data_documento < ? AND " + sql_non_pagata();
    args.emplace_back(platform::util::to_iso(today));
  }
  if (!q.empty()) {
    if (auto slash = q.find('/'); slash != std::string::npos) {
      std::string left = trim(q.substr(0, slash)), right = trim(q.substr(slash + 1));
      if (all_digits(left)) add_number_condition(where, args, left, " AND numero = ?");
      if (all_digits(right)) add_number_condition(where, args, right, " AND anno = ?");
    } else if (all_digits(q)) {
      add_number_condition(where, args, q, " AND (numero = ? OR anno = ?)");
    } else {
      // A plain pattern: % and _ typed by the user stay wildcards. Without
      // them the people's indexes narrow the rows the pattern looks at.
      where += " AND persona_id IN (SELECT id FROM persone WHERE (" + sql::like_caseless("denominazione") + " OR " +
               sql::like_caseless("cognome") + " OR " + sql::like_caseless("nome") + ")";
      for (int i = 0; i < 3; ++i) args.emplace_back("%" + q + "%");
      where += narrow_people_names(q, args) + ")";
    }
  }

  Listing out;
  // The residues above zero summed in two parts, whole millions of cents
  // and the rest, so that no count of documents overflows the sums; an
  // amount outside the columns' range is left out, as on the dashboard.
  const std::string in_range = " BETWEEN -" + kMaxCents + " AND " + kMaxCents;
  auto sums = db.query_one_values(
      "SELECT COUNT(*), SUM(CASE WHEN r > 0 THEN r / 1000000 END), SUM(CASE WHEN r > 0 THEN r % 1000000 END)"
      " FROM (SELECT CASE WHEN t" + in_range + " THEN t - CASE WHEN i" + in_range + " THEN i ELSE 0 END END AS r"
      " FROM (SELECT " + cents("totale") + " AS t, " + cents("importo_incassato") + " AS i FROM documenti_onorari " +
          where + "))",
      args);
  out.total = static_cast<std::size_t>(sums->get<std::int64_t>(0));
  const auto part = [&](int i) { return Decimal(sums->get<std::optional<std::int64_t>>(i).value_or(0)); };
  out.totale_non_pagato = (part(1) * Decimal(1000000) + part(2)) / Decimal(100);

  // The chunk's ids are sorted alone, then only its rows are read; the
  // (tipo, anno, ...) indexes give the order by year, so the first chunks
  // are found without sorting every document.
  const std::string order =
      " ORDER BY anno DESC NULLS LAST, numero ASC NULLS LAST, data_documento DESC NULLS LAST, id DESC";
  std::vector<platform::sql::Value> chunk_args = args;
  chunk_args.emplace_back(static_cast<std::int64_t>(std::min<std::size_t>(chunk.limit, INT64_MAX)));
  chunk_args.emplace_back(static_cast<std::int64_t>(std::min<std::size_t>(chunk.offset, INT64_MAX)));
  for (const auto& row : db.query_values("SELECT * FROM documenti_onorari WHERE id IN (SELECT id FROM documenti_onorari " +
                                             where + order + " LIMIT ? OFFSET ?)" + order,
                                         chunk_args))
    out.documenti.push_back(documenti_onorari_table().from_row(row));

  std::set<std::int64_t> client_ids;
  for (const auto& d : out.documenti)
    if (d.persona_id) client_ids.insert(*d.persona_id);
  if (!client_ids.empty())
    for (auto& p : persone_table().select(db, "WHERE " + sql::in_list("id"), sql::List(client_ids))) {
      const std::int64_t id = p.id;
      out.clienti.emplace(id, std::move(p));
    }
  return out;
}

jinja::Map list_page_context(Session& db, std::string_view tipo, const web::Request& req, const ListChunk& chunk,
                             const char* list_key, Listing& listing) {
  const std::string filtro = req.query_value("filtro").value_or("tutte");
  const std::string q = search_text(trim(req.query_value("q").value_or("")));
  const Date today = platform::util::local_today();
  listing = list_documenti(db, tipo, filtro, q, today, chunk);
  return jinja::Map{{list_key, listing.values()},
                    {"filtro_corrente", filtro},
                    {"q", q},
                    {"totale_non_pagato", listing.totale_non_pagato.to_fixed(2)},
                    {"today", platform::util::to_iso(today)},
                    {"lotto", jinja::Map{{"total", static_cast<std::int64_t>(listing.total)},
                                         {"da", static_cast<std::int64_t>(std::min<std::size_t>(chunk.offset, INT64_MAX))},
                                         {"next_url", next_chunk_url(req, chunk, listing.total)}}}};
}

std::vector<DocumentoOnorario> documenti_linked(Session& db, std::string_view tipo, Link by,
                                                const std::set<std::int64_t>& ids) {
  if (ids.empty()) return {};
  const std::string tail =
      "WHERE tipo = ? AND " + sql::in_list(by == Link::id ? "id" : "documento_origine_id") + " ORDER BY id DESC";
  return documenti_onorari_table().select(db, tail, std::string(tipo), sql::List(ids));
}

jinja::Value Listing::values() const {
  // Long lists: each row and each client is read lazily by the template, and
  // a client's value is made once however many documents it has.
  std::map<std::int64_t, std::pair<jinja::Value, jinja::Value>> client_values;
  for (const auto& [id, p] : clienti)
    client_values.emplace(id, std::pair{record_object(persone_table(), p), jinja::Value(build_persona_label(p))});
  jinja::List list;
  list.reserve(documenti.size());
  for (const auto& d : documenti) {
    jinja::Value cliente(nullptr), label(nullptr);
    if (d.persona_id)
      if (auto it = client_values.find(*d.persona_id); it != client_values.end()) {
        cliente = it->second.first;
        label = it->second.second;
      }
    jinja::Value residuo = residuo_value(d);
    list.push_back(record_object(documenti_onorari_table(), d,
                                 {{"numero_per_anno", jinja::Value(numero_per_anno(d))},
                                  {"cliente", std::move(cliente)},
                                  {"cliente_label", std::move(label)},
                                  {"pagata", jinja::Value(is_pagata(d))},
                                  {"residuo", std::move(residuo)}}));
  }
  return jinja::Value(std::move(list));
}

OwnedDocuments documenti_of(Session& db, std::string_view tipo, Owner owner, std::int64_t owner_id) {
  const char* tail = owner == Owner::persona
                         ? "WHERE tipo = ? AND persona_id = ? ORDER BY data_documento IS NULL, data_documento DESC, id DESC"
                         : "WHERE tipo = ? AND pratica_id = ? ORDER BY data_documento IS NULL, data_documento DESC, id DESC";
  OwnedDocuments out;
  jinja::List list;
  for (const auto& d : documenti_onorari_table().select(db, tail, std::string(tipo), owner_id)) {
    if (d.totale) out.totale += *d.totale;
    list.push_back(documento_value(d));
  }
  out.documenti = jinja::Value(std::move(list));
  return out;
}

std::string render_pdf(App& app, Session& db, const std::string& template_name, const DocumentoOnorario& d,
                       const char* unavailable) {
  if (!app.pdf) throw web::HttpError(500, unavailable);
  ImpostazioniContabilita settings = get_or_create_impostazioni(app, db);
  // The document it comes from (a credit note names its invoice).
  std::optional<DocumentoOnorario> origine;
  if (d.documento_origine_id) origine = documenti_onorari_table().get(db, *d.documento_origine_id);
  std::string html = app.renderer->env().render(
      template_name, jinja::Value(jinja::Map{{"documento", documento_value(d, cliente_of(db, d))},
                                             {"impostazioni", record_value(contabilita_impostazioni_table(), settings)},
                                             {"origine", origine ? documento_value(*origine) : jinja::Value(nullptr)}}));
  try {
    return app.pdf->render(html, app.static_dir);
  } catch (const platform::pdf::PdfError& e) {
    throw web::HttpError(500, std::string("Errore nella generazione del PDF: ") + e.what());
  }
}

DocumentoOnorario find_documento(Session& db, std::int64_t id, std::string_view tipo, const char* not_found) {
  auto d = documenti_onorari_table().get(db, id);
  if (!d || d->tipo != tipo) throw web::HttpError(404, not_found);
  return *d;
}

bool store_documento(Session& db, DocumentoOnorario& d, bool is_new) {
  try {
    if (is_new) {
      d.stato = documento_stato::bozza;
      documenti_onorari_table().insert(db, d);
    } else {
      touch(d.updated_at);
      documenti_onorari_table().update(db, d);
    }
    db.commit();
  } catch (const platform::sql::Error& e) {
    if (!e.is_foreign_key()) throw;
    db.rollback();
    return false;
  }
  return true;
}

std::optional<std::string> email_problem(Session& db) {
  try {
    email_service::get_email_settings(db);
  } catch (const email_service::EmailConfigurationError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

web::Response detail_page(Ctx& c, const KindRoutes& k, const DocumentoOnorario& d, jinja::Map extra, int status) {
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, c.db);
  auto linked = k.linked(c.db, d);
  jinja::Map ctx{{"documento", documento_value(d, cliente_of(c.db, d))},
                 {"settings", record_value(contabilita_impostazioni_table(), settings)},
                 {k.linked_key, linked ? documento_value(*linked) : jinja::Value(nullptr)}};
  ctx.set("email_non_pronta", value_or_none(email_problem(c.db)));
  if (k.detail_extra) k.detail_extra(c, d, ctx);
  for (const auto& [key, value] : extra) ctx.set(key, value);
  return c.page(k.detail_template, std::move(ctx), status);
}

void mount_documento_routes(Routes& r, const KindRoutes& k) {
  r.get(k.base + "/{documento_id:int}", [k](Ctx& c) {
    DocumentoOnorario d = find_documento(c.db, c.req.path_int("documento_id"), k.tipo, k.not_found);
    return detail_page(c, k, d);
  });

  r.get(k.base + "/{documento_id:int}/pdf", [k](Ctx& c) {
    if (!c.app.pdf) throw web::HttpError(500, kPdfUnavailable);
    DocumentoOnorario d = find_documento(c.db, c.req.path_int("documento_id"), k.tipo, k.not_found);
    std::string pdf = render_pdf(c.app, c.db, k.pdf_template, d, kPdfUnavailable);
    return web::Response::download(std::move(pdf), "application/pdf", k.pdf_filename(d));
  }).runs_long();

  r.post(k.base + "/{documento_id:int}/delete", [k](Ctx& c) {
    const std::int64_t id = c.req.path_int("documento_id");
    if (k.delete_missing_redirects) {
      auto d = documenti_onorari_table().get(c.db, id);
      if (!d || d->tipo != k.tipo) return web::Response::redirect(k.base, 303);
    } else {
      find_documento(c.db, id, k.tipo, k.not_found);
    }
    documenti_onorari_table().remove(c.db, id);
    c.db.commit();
    return web::Response::redirect(k.base + k.deleted_query, 303);
  });

  // The PDF is made and sent by a job, whose page waits for the mail server.
  r.post(k.base + "/{documento_id:int}/send_email", [k](Ctx& c) {
    if (!c.app.pdf) throw web::HttpError(500, kEmailPdfUnavailable);
    DocumentoOnorario d = find_documento(c.db, c.req.path_int("documento_id"), k.tipo, k.not_found);
    auto cliente = cliente_of(c.db, d);
    if (!cliente || trim(cliente->email.value_or("")).empty())  // refused at once, as the send would
      throw web::HttpError(400, "La persona associata non ha un indirizzo email.");
    const std::string page = k.base + "/" + std::to_string(d.id);
    jobs::Spec job("invio_email", "Invio per email", page, "Torna al documento");
    job.work = [&app = c.app, k, id = d.id, page](Progress& progress) {
      progress.step("Preparazione del PDF");
      auto db = app.db->session();
      DocumentoOnorario d = find_documento(db, id, k.tipo, k.not_found);
      const std::string to =
          send_documento_pdf(app, db, d, k.pdf_template, k.email_tipo, k.numero_email(d), k.pdf_filename(d), progress);
      return jobs::go_to(page, "Email inviata a " + to + ".");
    };
    return jobs::start_for_page(c, std::move(job));
  }).runs_long();
}

const char* const kEmailPdfUnavailable =
    "Invio email non disponibile: il motore di conversione in PDF (WeasyPrint), necessario per il PDF allegato, "
    "non è stato caricato.";

std::string send_documento_pdf(App& app, Session& db, DocumentoOnorario& d, const std::string& template_name,
                               const std::string& tipo_documento, const std::string& numero_documento,
                               const std::string& pdf_filename, Progress& progress) {
  if (!app.pdf) throw web::HttpError(500, kEmailPdfUnavailable);
  auto cliente = cliente_of(db, d);
  const std::string email = cliente ? trim(cliente->email.value_or("")) : std::string();
  if (email.empty()) throw web::HttpError(400, "La persona associata non ha un indirizzo email.");
  std::string nome = trim(cliente->denominazione.value_or(""));
  if (nome.empty()) nome = trim(trim(cliente->cognome.value_or("")) + " " + trim(cliente->nome.value_or("")));
  std::string pdf = render_pdf(app, db, template_name, d, kEmailPdfUnavailable);
  const std::string data = d.data_documento ? platform::util::format_it(*d.data_documento) : std::string();
  progress.step("Invio dell'email a " + email);
  try {
    email_service::send_documento_email(app, db, email, nome, tipo_documento, numero_documento, data, pdf,
                                        pdf_filename);
  } catch (const email_service::EmailConfigurationError& e) {
    throw web::HttpError(500, e.what());
  } catch (const email_service::EmailSendError& e) {
    throw web::HttpError(500, std::string("L'email non è stata inviata.\n") + e.what());
  }
  // Only the time: the rest of the record may have changed meanwhile.
  std::string now;
  touch(now);
  d.email_inviata_il = now;
  db.exec("UPDATE documenti_onorari SET email_inviata_il = ? WHERE id = ?", *d.email_inviata_il, d.id);
  db.commit();
  return email;
}

}  // namespace novatrio::documenti
