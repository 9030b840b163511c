// The events of the practice page: save (add or edit), delete, pull from
// Google; the page's event keys; and the deadline calculator's step that
// turns a computed due date into an event of a practice.
#include "app/core/app.h"
#include "app/calendar/calendar.h"
#include "app/calendar/eventi.h"
#include "app/calendar/google_calendar.h"
#include "app/calendar/routes.h"
#include "app/core/handler.h"
#include "app/calculators/calcolatori_tempo.h"
#include "platform/util/text.h"

namespace novatrio {

namespace web = platform::web;
namespace sql = platform::sql;
namespace util = platform::util;
using calendar_routes::google_guarded;
using calendar_routes::Settings;

namespace {

std::string edit_url(std::int64_t prid, const std::string& suffix) {
  return "/pratiche/" + std::to_string(prid) + "/edit" + suffix;
}

jinja::Value evento_value(const PraticaEvento& e) {
  auto date_part = [](const std::optional<std::string>& s) { return s ? s->substr(0, 10) : std::string(); };
  auto time_part = [](const std::optional<std::string>& s) {
    return s && s->size() >= 16 ? s->substr(11, 5) : std::string();
  };
  const std::optional<std::string> start = e.start_dt;
  return record_value(pratica_eventi_table(), e,
                      {{"start_date", date_part(start)},
                       {"start_time", time_part(start)},
                       {"end_date", date_part(e.end_dt)},
                       {"end_time", time_part(e.end_dt)},
                       {"google", e.google_event_id && !e.google_event_id->empty()}});
}

eventi::EventForm read_event_form(const web::Request& req) {
  eventi::EventForm f;
  f.evento_id = req.form_value("evento_id");
  f.titolo = req.form_value("titolo");
  f.descrizione = req.form_value("descrizione");
  f.start_date = req.form_value("start_date");
  f.start_time = req.form_value("start_time");
  f.end_date = req.form_value("end_date");
  f.end_time = req.form_value("end_time");
  f.luogo = req.form_value("luogo");
  f.sync_google = req.form_value("sync_google").has_value();
  return f;
}

web::Response save(Ctx& c, const google::CalendarSettings& g) {
  std::int64_t prid = c.req.path_int("prid");
  auto p = pratiche_table().get(c.db, prid);
  if (!p) throw web::HttpError::not_found();
  auto r = eventi::save_evento(c.db, g, *p, read_event_form(c.req));
  if (r.outcome == eventi::SaveOutcome::bad_start) return web::Response::redirect(edit_url(prid, "?err=evento#eventi"));
  return web::Response::redirect(edit_url(prid, "#eventi"));
}

web::Response remove(Ctx& c, const google::CalendarSettings& g) {
  std::int64_t prid = c.req.path_int("prid");
  eventi::delete_evento(c.db, g, prid, c.req.path_int("evid"));
  return web::Response::redirect(edit_url(prid, "#eventi"));
}

web::Response pull(Ctx& c, const google::CalendarSettings& g) {
  std::int64_t prid = c.req.path_int("prid");
  auto p = pratiche_table().get(c.db, prid);
  if (!p) return web::Response::redirect("/pratiche");
  switch (eventi::pull_from_google(c.db, g, *p)) {
    case eventi::PullOutcome::no_service: return web::Response::redirect(edit_url(prid, "?google=noservice#eventi"));
    case eventi::PullOutcome::no_linked: return web::Response::redirect(edit_url(prid, "?google=nolinked#eventi"));
    case eventi::PullOutcome::done: break;
  }
  return web::Response::redirect(edit_url(prid, "?google_sync=1#eventi"));
}

bool google_connected() { return google::connected(google::calendar_files()); }

// ---- deadlines onto the calendar -------------------------------------------

std::string deadline_title(std::int64_t giorni) {
  return "Scadenza termine " + std::to_string(giorni) + (giorni == 1 ? " giorno" : " giorni");
}

std::string deadline_description(const util::Date& notifica, std::int64_t giorni, bool include_feriale,
                                 const calcolatori::RisultatoTermine& r) {
  std::string d = "Termine di " + std::to_string(giorni) + (giorni == 1 ? " giorno" : " giorni") +
                  " dalla notifica del " + util::format_it(notifica) + ", con scadenza il " +
                  util::format_it(r.scadenza) + ".\n";
  d += "Regola applicata: si contano i giorni successivi alla notifica saltando domeniche, festività e "
       "Lunedì dell'Angelo";
  d += include_feriale ? "; i giorni di agosto sono conteggiati.\n"
                       : "; dal 1° al 31 agosto il termine è sospeso (sospensione feriale).\n";
  d += "Giorni saltati: " + std::to_string(r.giorni_festivi_saltati) +
       "; giorni di calendario: " + std::to_string(r.giorni_totali) + ".";
  return d;
}

web::Response add_deadline(Ctx& c, const google::CalendarSettings& g) {
  auto prid = c.req.integer("pratica_id");
  auto p = prid ? pratiche_table().get(c.db, *prid) : std::nullopt;
  if (!p) return web::Response::redirect("/utilita/termini?err=pratica");
  auto notifica = util::parse_iso_date(util::trim(*c.req.text("data_notifica")));
  std::int64_t giorni = *c.req.integer("giorni_termine");
  // Ten years of working days is past any procedural limit.
  if (!notifica || giorni < 1 || giorni > 3650) return web::Response::redirect("/utilita/termini?err=termine");
  bool feriale = c.req.flag("include_feriale").value_or(false);
  calcolatori::RisultatoTermine r;
  try {
    r = calcolatori::calcola_termine(*notifica, giorni, feriale);
  } catch (const calcolatori::CalcoloError&) {
    return web::Response::redirect("/utilita/termini?err=termine");
  }
  eventi::EventForm f;
  f.titolo = deadline_title(giorni);
  f.descrizione = deadline_description(*notifica, giorni, feriale, r);
  f.start_date = util::to_iso(r.scadenza);
  f.sync_google = c.req.form_value("sync_google").has_value();
  auto saved = eventi::save_evento(c.db, g, *p, f);
  return web::Response::redirect(edit_url(p->id, "?evento_creato=" + std::to_string(saved.evento_id) + "#eventi"));
}

}  // namespace

void add_eventi_context(sql::Session& db, const web::Request& req, std::int64_t pratica_id, jinja::Map& ctx) {
  jinja::List rows;
  for (const auto& e : eventi::eventi_of(db, pratica_id)) rows.push_back(evento_value(e));
  jinja::Value edit = nullptr;
  if (auto id = req.query_value("evento_id"))
    if (auto n = web::parse_int(*id))
      if (auto e = pratica_eventi_table().get(db, *n); e && e->pratica_id == pratica_id) edit = evento_value(*e);
  ctx.set("eventi_rows", jinja::Value(std::move(rows)));
  ctx.set("evento_edit", edit);
  ctx.set("default_event_title", eventi::kDefaultEventTitle);
  ctx.set("google_connected", google_connected());
}

void add_new_form_eventi_context(jinja::Map& ctx) {
  ctx.set("eventi_rows", jinja::List{});
  ctx.set("evento_edit", nullptr);
  ctx.set("default_event_title", eventi::kDefaultEventTitle);
}

void add_termini_evento_context(sql::Session& db, jinja::Map& ctx) {
  jinja::List opts;
  for (const auto& row : db.query("SELECT id, numero, curia FROM pratiche ORDER BY numero"))
    opts.push_back(jinja::Map{{"id", row.get<std::int64_t>(0)},
                              {"numero", row.get<std::int64_t>(1)},
                              {"curia", row.get<std::optional<std::string>>(2).value_or("")}});
  ctx.set("pratiche_opts", jinja::Value(std::move(opts)));
  ctx.set("google_connected", google_connected());
}

CtxHandler calendar_routes::google_guarded(std::function<web::Response(Ctx&)> h) {
  return [h = std::move(h)](Ctx& c) {
    try {
      return h(c);
    } catch (const google::GoogleError& e) {
      throw web::HttpError(500, e.what());
    }
  };
}

void calendar_routes::mount_eventi(Routes& r, Settings g) {
  r.post("/pratiche/{prid:int}/eventi/add", {web::form("titolo", web::Kind::Text, web::required)},
         google_guarded([g](Ctx& c) { return save(c, *g); }))
      .runs_long();
  r.post("/pratiche/{prid:int}/eventi/{evid:int}/delete", google_guarded([g](Ctx& c) { return remove(c, *g); }))
      .runs_long();
  r.post("/pratiche/{prid:int}/eventi/sync_from_google", google_guarded([g](Ctx& c) { return pull(c, *g); }))
      .runs_long();
}

void calendar_routes::mount_termini_evento(Routes& r, Settings g) {
  r.post("/utilita/termini/evento",
         {web::form("pratica_id", web::Kind::Int), web::form("data_notifica", web::Kind::Text, web::required),
          web::form("giorni_termine", web::Kind::Int, web::required), web::form("include_feriale", web::Kind::Bool)},
         google_guarded([g](Ctx& c) { return add_deadline(c, *g); }))
      .runs_long();
}

}  // namespace novatrio
