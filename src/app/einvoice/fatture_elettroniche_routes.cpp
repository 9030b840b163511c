// The electronic invoice of a stored invoice: the download shows the file
// with the next progressive and consumes nothing; the transmission takes the
// progressive, sends the file by PEC and reports on the invoice's page.
#include "app/einvoice/fatture_elettroniche_routes.h"

#include "app/core/app.h"
#include "app/accounting/contabilita.h"
#include "app/core/handler.h"
#include "app/core/jobs_routes.h"
#include "app/einvoice/fatturapa.h"
#include "app/einvoice/fatturapa_invio.h"

namespace novatrio {

namespace web = platform::web;
namespace fp = fatturapa;

namespace {

// The messages of the transmission are markup; what goes into them is text.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

web::Response xml_download(Ctx& c, const documenti::KindRoutes& kind) {
  DocumentoOnorario d = documenti::find_documento(c.db, c.req.path_int("documento_id"), kind.tipo, kind.not_found);
  ImpostazioniContabilita settings = get_or_create_impostazioni(c.app, c.db);
  fp::FatturaPAFile file;
  try {
    file = fp::build_fatturapa_file(c.db, d, settings, fp::Progressivo::peek);
  } catch (const fp::FatturaElettronicaError& e) {
    throw web::HttpError(500, std::string("Errore nella generazione dell'XML FatturaPA: ") + e.what());
  }
  return web::Response::download(std::move(file.xml), "application/xml",
                                 fp::xml_download_filename(d, settings, platform::util::local_today()));
}

// The page's message keys for one outcome, and its status.
int outcome_keys(const fp::PecOutcome& out, jinja::Map& keys) {
  using Kind = fp::PecOutcome::Kind;
  auto markup = [](std::string html) { return jinja::Value::safe(std::move(html)); };
  switch (out.kind) {
    case Kind::missing_settings: {
      std::string html =
          "Impossibile inviare la fattura via PEC allo SdI perché alcune impostazioni contabili obbligatorie non "
          "sono compilate:<br><ul>";
      for (const auto& label : out.missing) html += "<li>" + esc(label) + "</li>";
      html +=
          "</ul>Vai alle <a href=\"/contabilita/impostazioni\" class=\"alert-link\">Impostazioni contabilità</a> e "
          "completa i dati richiesti.";
      keys.set("error_pec", markup(std::move(html)));
      keys.set("success_pec", nullptr);
      return 400;
    }
    case Kind::build_failed:
      keys.set("error_pec", markup("Errore durante la generazione dell'XML FatturaPA: " + esc(out.message)));
      keys.set("success_pec", nullptr);
      return 500;
    case Kind::configuration_error:
      keys.set("error", markup(esc(out.message) +
                               "<br>Vai alla <a href=\"/pec/config\" class=\"alert-link\">configurazione PEC</a> per "
                               "completare i dati prima di inviare la fattura allo SdI."));
      return 400;
    case Kind::send_failed: {
      std::string html = "La fattura elettronica n. " + esc(out.numero) + " non è stata inviata allo SdI.<br>" +
                         esc(out.message);
      if (!out.detail.empty()) html += "<br>" + esc(out.detail);
      keys.set("error", markup(std::move(html)));
      return 500;
    }
    case Kind::sent: break;
  }
  keys.set("error", nullptr);
  keys.set("success",
           markup("Fattura elettronica n. " + esc(out.numero) +
                  " inviata con successo via PEC allo SdI all'indirizzo <strong>" + esc(out.address) + "</strong>."));
  return 200;
}

// The transmission waits on the PEC server: a job sends, and its page then
// answers as the post did, with the invoice's page and the outcome.
web::Response invia_pec(Ctx& c, const documenti::KindRoutes& fatture) {
  DocumentoOnorario d = documenti::find_documento(c.db, c.req.path_int("documento_id"), fatture.tipo, fatture.not_found);
  const std::string page = fatture.base + "/" + std::to_string(d.id);
  jobs::Spec job("invio_pec", "Invio allo SdI via PEC", page, "Torna al documento");
  job.work = [&app = c.app, &fatture, id = d.id](Progress& progress) {
    progress.step("Invio della fattura allo SdI via PEC");
    auto db = app.db->session();
    DocumentoOnorario d = documenti::find_documento(db, id, fatture.tipo, fatture.not_found);
    ImpostazioniContabilita settings = get_or_create_impostazioni(app, db);
    fp::PecOutcome out = fp::invia_fattura_pec(app, db, d, settings);
    jobs::Outcome done;
    done.page = [&fatture, id, out](Ctx& c) {
      DocumentoOnorario d = documenti::find_documento(c.db, id, fatture.tipo, fatture.not_found);
      jinja::Map keys;
      const int status = outcome_keys(out, keys);
      return documenti::detail_page(c, fatture, d, std::move(keys), status);
    };
    return done;
  };
  return jobs::start_for_page(c, std::move(job));
}

}  // namespace

void fattura_elettronica_keys(const App& app, platform::sql::Session& db, const DocumentoOnorario& d,
                              jinja::Map& ctx) {
  auto problem = fp::pec_account_problem(app, db);
  ctx.set("pec_non_pronta", problem ? jinja::Value(*problem) : jinja::Value(nullptr));
  // The builder's own checks: the buttons are off before it would refuse.
  const ImpostazioniContabilita settings = get_or_create_impostazioni(app, db);
  const auto collegata = fp::fattura_collegata(db, d);
  auto refusal = fp::fatturapa_refusal(d, documenti::cliente_of(db, d), settings, collegata ? &*collegata : nullptr);
  if (!refusal) {
    ctx.set("fe_problema", nullptr);
    return;
  }
  // A credit note is not edited: its invoice is where its figures come from.
  std::string link = "/contabilita/fatture/" + std::to_string(d.id) + "/edit", testo = "Modifica la fattura";
  if (d.tipo == documento_tipo::nota_credito) {
    link = d.documento_origine_id ? "/contabilita/fatture/" + std::to_string(*d.documento_origine_id) : "/contabilita/fatture";
    testo = "Vai alla fattura";
  }
  if (refusal->subject == fp::Subject::studio) {
    link = "/contabilita/impostazioni";
    testo = "Vai alle impostazioni contabilità";
  } else if (refusal->subject == fp::Subject::cliente && d.persona_id) {
    link = "/persone/" + std::to_string(*d.persona_id) + "/edit";
    testo = "Vai alla scheda del cliente";
  }
  ctx.set("fe_problema", jinja::Map{{"messaggio", refusal->message}, {"link", link}, {"link_testo", testo}});
}

void mount_fatture_elettroniche(Routes& r, const documenti::KindRoutes& fatture) {
  r.get(fatture.base + "/{documento_id:int}/xml", [&fatture](Ctx& c) { return xml_download(c, fatture); });
  r.post(fatture.base + "/{documento_id:int}/invia_pec", [&fatture](Ctx& c) {
     return invia_pec(c, fatture);
   }).runs_long();
}

}  // namespace novatrio
