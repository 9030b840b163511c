// The calendar area: the Google connection (authorisation, callback, test),
// the calendar page with its link form, the office calendar's event feed
// and the iCalendar downloads.
#include "app/calendar/module.h"

#include <map>

#include "app/core/app.h"
#include "app/calendar/calendar.h"
#include "app/calendar/eventi.h"
#include "app/calendar/google_calendar.h"
#include "app/calendar/ical.h"
#include "app/calendar/routes.h"
#include "app/core/handler.h"
#include "platform/sql/dialect.h"
#include "platform/util/crypto.h"
#include "platform/util/text.h"

namespace novatrio {

namespace web = platform::web;
namespace sql = platform::sql;
namespace util = platform::util;
using calendar_routes::google_guarded;
using calendar_routes::Settings;
using platform::Json;

namespace {

constexpr const char* kPendingKey = "google_oauth";
// An authorisation left unfinished this long is not accepted any more.
constexpr std::int64_t kPendingSeconds = 15 * 60;
constexpr const char* kNotConnected =
    "Google Calendar non è ancora collegato. Vai a /google/calendar/auth per autorizzare Novatrio.";
constexpr const char* kBadState =
    "Risposta di autorizzazione non valida o scaduta: la richiesta non è partita da questa sessione. "
    "Ripeti il collegamento da «Collega Google Calendar».";

// ---- the loopback address the callback comes back to ----------------------

struct HostPort {
  std::string host;
  unsigned port = 80;
};

// The Host header split; the port is the one the browser reached us on.
HostPort host_of(const web::Request& req) {
  std::string h(req.header("host").value_or(""));
  HostPort out;
  std::size_t colon = h.rfind(':');
  if (colon != std::string::npos && h.find(']', colon) == std::string::npos) {
    if (auto p = web::parse_int(h.substr(colon + 1)); p && *p > 0 && *p <= 65535) out.port = static_cast<unsigned>(*p);
    h.resize(colon);
  }
  out.host = util::ascii_lower(h);
  return out;
}

bool is_loopback_host(const std::string& h) {
  return h == "localhost" || h == "[::1]" ||
         (h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos);
}

// ---- authorisation ----------------------------------------------------------

web::Response start_auth(Ctx& c, const google::CalendarSettings& g) {
  HostPort hp = host_of(c.req);
  // The callback must find this session's cookie: start on the loopback
  // host it will come back to.
  if (!is_loopback_host(hp.host))
    return web::Response::redirect("http://127.0.0.1:" + std::to_string(hp.port) + "/google/calendar/auth");
  const std::string redirect_uri = "http://" + hp.host + ":" + std::to_string(hp.port) + "/google/calendar/callback";
  auto client = google::read_client_secrets(g.credentials_file);
  auto start = google::begin_authorisation(client, redirect_uri);
  c.req.session.set(kPendingKey, Json{{"state", start.state},
                                      {"verifier", start.code_verifier},
                                      {"redirect_uri", redirect_uri},
                                      {"at", static_cast<std::int64_t>(std::time(nullptr))}});
  return web::Response::redirect(start.url);
}

web::Response callback(Ctx& c, const google::CalendarSettings& g) {
  auto pending = c.req.session.get(kPendingKey);
  // One use only, whatever the outcome.
  if (pending) c.req.session.erase(kPendingKey);
  auto state = c.req.query_value("state");
  auto text = [&](const char* k) { return pending && pending->is_object() ? pending->value(k, "") : std::string(); };
  std::int64_t at = pending && pending->is_object() ? pending->value("at", std::int64_t{0}) : 0;
  bool fresh = std::time(nullptr) - at <= kPendingSeconds;
  if (!state || text("state").empty() || !fresh || !util::constant_time_equal(*state, text("state")))
    throw web::HttpError(400, kBadState);
  if (c.req.query_value("error"))
    throw web::HttpError(500, "Autorizzazione a Google Calendar non concessa: il collegamento non è stato fatto.");
  auto code = c.req.query_value("code");
  if (!code) throw web::HttpError(500, "Risposta di Google senza codice di autorizzazione.");
  auto client = google::read_client_secrets(g.credentials_file);
  auto token = google::exchange_code(client, *code, text("verifier"), text("redirect_uri"), g.timeout);
  google::write_token(g.token_file, token);
  return web::Response::redirect("/ui");
}

web::Response test(Ctx&, const google::CalendarSettings& g) {
  auto service = google::connected(g) ? google::get_service(g) : std::nullopt;
  if (!service) return web::Response::json({{"status", "error"}, {"detail", kNotConnected}}, 400);
  return web::Response::json({{"status", "ok"}, {"events", service->list_events(google::kPrimary)}});
}

// ---- the calendar page --------------------------------------------------------

// Google id -> {pratica_id, numero, evento_id} for the listed events.
jinja::Map linked_map(sql::Session& db, const Json& events) {
  sql::List ids;
  for (const auto& e : events)
    if (e.contains("id") && e["id"].is_string()) ids.add(e["id"].get<std::string>());
  jinja::Map out;
  for (const auto& r : db.query("SELECT ev.google_event_id, ev.pratica_id, p.numero, ev.id FROM pratica_eventi ev"
                                " JOIN pratiche p ON p.id = ev.pratica_id"
                                " WHERE " +
                                    sql::in_list("ev.google_event_id") + " ORDER BY ev.id DESC",
                                ids)) {
    out.set(r.get<std::string>(0), jinja::Map{{"pratica_id", r.get<std::int64_t>(1)},
                                              {"numero", r.get<std::int64_t>(2)},
                                              {"evento_id", r.get<std::int64_t>(3)}});
  }
  return out;
}

web::Response calendar_page(Ctx& c, const google::CalendarSettings& g) {
  jinja::Map ctx;
  bool authorized = google::connected(g);
  Json events = Json::array();
  jinja::List pratiche;
  jinja::Map linked;
  if (authorized) {
    if (auto service = google::get_service(g)) events = service->list_events(google::kPrimary, std::nullopt, std::nullopt, 100);
    for (const auto& p : pratiche_table().select(c.db, "ORDER BY numero")) pratiche.push_back(record_value(pratiche_table(), p));
    linked = linked_map(c.db, events);
  }
  ctx.set("authorized", authorized);
  ctx.set("events", jinja::Value::from_json(events));
  ctx.set("pratiche", jinja::Value(std::move(pratiche)));
  ctx.set("linked_map", jinja::Value(std::move(linked)));
  ctx.set("eventi_locali", c.db.scalar<std::int64_t>("SELECT COUNT(*) FROM pratica_eventi"));
  return c.page("calendar_list.html", std::move(ctx));
}

web::Response link(Ctx& c, const google::CalendarSettings& g) {
  std::string gid(util::trim(c.req.text("google_event_id").value_or("")));
  auto r = eventi::link_google_event(c.db, g, gid, c.req.integer("pratica_id"));
  if (!r.error.empty()) return web::Response::redirect("/calendar?err=" + r.error);
  return web::Response::redirect("/pratiche/" + std::to_string(r.pratica_id) +
                                 "/edit?evento_id=" + std::to_string(r.evento_id) + "#eventi");
}

// ---- the office calendar: feed and downloads ---------------------------------

// The widget asks for one visible range at a time; wider ones are cut.
constexpr int kMaxFeedDays = 400;
constexpr int kMaxFeedEvents = 2000;

std::optional<util::Date> range_day(const std::optional<std::string>& s) {
  if (!s || s->size() < 10) return std::nullopt;
  return util::parse_iso_date(std::string_view(*s).substr(0, 10));
}

web::Response feed(Ctx& c) {
  auto from = range_day(c.req.query_value("start")).value_or(util::local_today() - std::chrono::days(31));
  auto to = range_day(c.req.query_value("end")).value_or(from + std::chrono::days(62));
  if (to <= from) to = from + std::chrono::days(1);
  if (to - from > std::chrono::days(kMaxFeedDays)) to = from + std::chrono::days(kMaxFeedDays);
  Json out = Json::array();
  for (const auto& r : c.db.query(
           "SELECT ev.id, ev.pratica_id, p.numero, ev.titolo, ev.start_dt, ev.end_dt, ev.luogo, ev.google_event_id"
           " FROM pratica_eventi ev JOIN pratiche p ON p.id = ev.pratica_id"
           " WHERE ev.start_dt < ? AND COALESCE(ev.end_dt, ev.start_dt) >= ? ORDER BY ev.start_dt, ev.id LIMIT ?",
           util::to_iso(to), util::to_iso(from), kMaxFeedEvents)) {
    auto id = r.get<std::int64_t>(0), prid = r.get<std::int64_t>(1), numero = r.get<std::int64_t>(2);
    std::string start = r.get<std::string>(4), title = r.get<std::string>(3);
    auto end = r.get<std::optional<std::string>>(5);
    auto iso = [](std::string s) { return s.size() > 10 ? s.replace(10, 1, "T") : s; };
    Json e = {{"id", std::to_string(id)},
              {"title", "n. " + std::to_string(numero) + " · " + (title.empty() ? eventi::practice_line(numero) : title)},
              {"start", iso(start)},
              {"url", "/pratiche/" + std::to_string(prid) + "/edit?evento_id=" + std::to_string(id) + "#eventi"}};
    if (end && *end > start) e["end"] = iso(*end);
    e["extendedProps"] = {{"numero", numero},
                          {"luogo", r.get<std::optional<std::string>>(6).value_or("")},
                          {"google", r.get<std::optional<std::string>>(7).has_value()}};
    out.push_back(std::move(e));
  }
  return web::Response::json(out);
}

web::Response ics_download(sql::Session& db, const std::string& name, const std::string& filename,
                           std::optional<std::int64_t> pratica_id) {
  std::map<std::int64_t, std::int64_t> numeri;
  for (const auto& r : db.query("SELECT id, numero FROM pratiche")) numeri[r.get<std::int64_t>(0)] = r.get<std::int64_t>(1);
  auto list = pratica_id ? eventi::eventi_of(db, *pratica_id)
                         : pratica_eventi_table().select(db, "ORDER BY start_dt, id");
  return web::Response::download(ical::calendar(name, list, numeri), "text/calendar; charset=utf-8", filename);
}

web::Response ics_all(Ctx& c) { return ics_download(c.db, "Calendario dello studio", "calendario_studio.ics", std::nullopt); }

web::Response ics_pratica(Ctx& c) {
  auto p = pratiche_table().get(c.db, c.req.path_int("prid"));
  if (!p) throw web::HttpError::not_found();
  std::string n = std::to_string(p->numero);
  return ics_download(c.db, "Pratica n. " + n, "pratica_" + n + ".ics", p->id);
}

// The practice events, the Google connection, the calendar page and the
// iCalendar downloads.
void mount_calendar(Routes& r) {
  Settings g = std::make_shared<const google::CalendarSettings>(google::load_calendar_settings());
  calendar_routes::mount_eventi(r, g);
  calendar_routes::mount_termini_evento(r, g);
  r.get("/pratiche/{prid:int}/eventi.ics", ics_pratica);
  r.get("/google/calendar/auth", google_guarded([g](Ctx& c) { return start_auth(c, *g); }));
  // The browser comes back here from Google; the session's state decides.
  r.get("/google/calendar/callback", google_guarded([g](Ctx& c) { return callback(c, *g); }), Access::anyone)
      .runs_long();
  r.get("/google/calendar/test", google_guarded([g](Ctx& c) { return test(c, *g); })).runs_long();
  r.get("/calendar", google_guarded([g](Ctx& c) { return calendar_page(c, *g); })).runs_long();
  r.post("/calendar/link",
         {web::form("google_event_id", web::Kind::Text, web::required), web::form("pratica_id", web::Kind::Int)},
         google_guarded([g](Ctx& c) { return link(c, *g); }))
      .runs_long();
  r.get("/calendar/eventi.json", feed);
  r.get("/calendar/eventi.ics", ics_all);
}

}  // namespace

Module calendar_module() {
  auto declare = [](App& app) {
    app.nav_areas.push_back({70, "/calendar", "Calendario", "Udienze, appuntamenti e scadenze."});
    // The practice page's events.
    app.pratica_page_sections.push_back([](sql::Session& db, const web::Request& req,
                                           std::optional<std::int64_t> prid, jinja::Map& ctx) {
      if (prid)
        add_eventi_context(db, req, *prid, ctx);
      else
        add_new_form_eventi_context(ctx);
    });
    app.termini_page_sections.push_back(
        [](sql::Session& db, const web::Request&, std::optional<std::int64_t>, jinja::Map& ctx) {
          add_termini_evento_context(db, ctx);
        });
  };
  return {"calendar", {pratica_eventi_table()}, declare, mount_calendar};
}

}  // namespace novatrio
