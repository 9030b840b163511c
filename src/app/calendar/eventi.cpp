#include "app/calendar/eventi.h"

#include "platform/util/log.h"
#include "platform/util/text.h"
#include "platform/web/router.h"

namespace novatrio::eventi {

namespace util = platform::util;
namespace sql = platform::sql;
using platform::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(util::trim(s)); }

std::string json_text(const Json& obj, const char* name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

util::DateTime whole_seconds(const util::DateTime& dt) {
  return util::DateTime::from_sys(std::chrono::floor<std::chrono::seconds>(dt.to_sys()));
}

// "+02:00", "-0530", "+02": the offset in minutes east of UTC.
std::optional<int> parse_offset(std::string_view s) {
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  auto two = [&](std::size_t at) -> std::optional<int> {
    if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
        !std::isdigit(static_cast<unsigned char>(s[at + 1])))
      return std::nullopt;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
  };
  auto h = two(1);
  std::optional<int> m = 0;
  if (s.size() == 6 && s[3] == ':') m = two(4);
  else if (s.size() == 5) m = two(3);
  else if (s.size() != 3) return std::nullopt;
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  int minutes = *h * 60 + *m;
  return s[0] == '-' ? -minutes : minutes;
}

// An RFC 3339 / ISO 8601 date-time as local wall-clock time; a value
// without offset is already one.
std::optional<util::DateTime> iso_to_local(std::string s) {
  std::optional<int> offset;
  if (s.ends_with("Z") || s.ends_with("z")) {
    s.pop_back();
    offset = 0;
  } else if (auto at = s.find_last_of("+-"); at != std::string::npos && at > 10) {
    offset = parse_offset(std::string_view(s).substr(at));
    if (!offset) return std::nullopt;
    s.resize(at);
  }
  auto wall = util::parse_iso_datetime(s);
  if (!wall) return std::nullopt;
  if (!offset) return whole_seconds(*wall);
  auto instant = wall->to_sys() - std::chrono::minutes(*offset);
  return whole_seconds(util::to_local(std::chrono::time_point_cast<std::chrono::system_clock::duration>(instant)));
}

// Cuts to `max` characters (not bytes), at a UTF-8 boundary.
std::string cut_chars(std::string s, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max) {
        s.resize(i);
        break;
      }
      ++chars;
    }
  }
  return s;
}

bool is_practice_line(std::string_view line) {
  line = util::trim(line);
  constexpr std::string_view prefix = "Pratica n. ";
  if (!line.starts_with(prefix)) return false;
  std::string_view n = line.substr(prefix.size());
  if (n.starts_with("-")) n.remove_prefix(1);
  return !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos;
}

void log_google_failure(const char* what, const std::exception& e) {
  platform::util::log_line(platform::util::LogLevel::error,
                           std::string("[CALENDAR] ") + what + " non riuscito su Google Calendar: " + e.what());
}

std::optional<std::int64_t> parse_id(const std::optional<std::string>& s) {
  return s ? platform::web::parse_int(util::trim(*s)) : std::nullopt;
}

}  // namespace

std::string to_stored(const util::DateTime& dt) { return util::to_sql(whole_seconds(dt)); }

std::optional<util::DateTime> from_stored(const std::string& s) { return util::parse_iso_datetime(s); }

std::string utc_now_stored() { return to_stored(util::utc_now()); }

std::optional<util::DateTime> form_datetime(const std::optional<std::string>& date,
                                            const std::optional<std::string>& time, int fallback_hour) {
  if (!date) return std::nullopt;
  auto d = util::parse_iso_date(util::trim(*date));
  if (!d) return std::nullopt;
  std::string t = time ? trimmed(*time) : std::string();
  if (t.empty()) return util::DateTime(*d, fallback_hour);
  // HH:MM as time inputs send it; seconds are accepted too.
  if (t.size() != 5 && t.size() != 8) return std::nullopt;
  return util::parse_iso_datetime(util::to_iso(*d) + "T" + t);
}

std::string google_to_local(const Json& when, int fallback_hour) {
  if (std::string dt = json_text(when, "dateTime"); !dt.empty()) {
    if (auto local = iso_to_local(dt)) return to_stored(*local);
    if (dt.size() >= 16)
      if (auto wall = util::parse_iso_datetime(dt.substr(0, 16)); wall && dt[10] == 'T') return to_stored(*wall);
  }
  if (std::string day = json_text(when, "date"); !day.empty()) {
    if (auto d = util::parse_iso_date(day)) return to_stored(util::DateTime(*d, fallback_hour));
    if (auto d = util::parse_iso_date(day.substr(0, 10))) return to_stored(util::DateTime(*d));
  }
  return to_stored(util::local_now());
}

std::optional<std::string> google_to_local_if_any(const Json& event, const char* member, int fallback_hour) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find(member);
  if (it == event.end() || !it->is_object() || it->empty()) return std::nullopt;
  return google_to_local(*it, fallback_hour);
}

std::string practice_line(std::int64_t numero) { return "Pratica n. " + std::to_string(numero); }

std::string push_description(const std::optional<std::string>& descrizione, std::int64_t numero) {
  std::string d = descrizione ? trimmed(*descrizione) : std::string();
  if (numero == 0) return d;
  const std::string line = practice_line(numero);
  if (d.empty()) return line;
  // A description pulled back before it was cleaned may still carry the line.
  if (d == line || d.ends_with("\n" + line)) return d;
  return d + "\n\n" + line;
}

std::optional<std::string> pulled_description(const std::string& text) {
  std::string d = trimmed(text);
  // The line a push appends is the push's, not the description's (any
  // number: the practice may have been renumbered since).
  while (!d.empty()) {
    auto nl = d.find_last_of('\n');
    std::string_view last = nl == std::string::npos ? std::string_view(d) : std::string_view(d).substr(nl + 1);
    if (!is_practice_line(last)) break;
    d = trimmed(nl == std::string::npos ? std::string_view() : std::string_view(d).substr(0, nl));
  }
  if (d.empty()) return std::nullopt;
  return d;
}

Json google_body(const PraticaEvento& e, std::int64_t numero) {
  std::string summary = trimmed(e.titolo);
  if (summary.empty()) summary = numero == 0 ? "Evento pratica" : practice_line(numero);
  auto when = [](const std::string& stored) {
    auto dt = from_stored(stored);
    return Json{{"dateTime", dt ? util::to_iso(whole_seconds(*dt)) : stored}, {"timeZone", "Europe/Rome"}};
  };
  Json body = {{"summary", summary},
               {"description", push_description(e.descrizione, numero)},
               {"start", when(e.start_dt)},
               {"end", when(e.end_dt.value_or(e.start_dt))}};
  if (e.luogo && !trimmed(*e.luogo).empty()) body["location"] = *e.luogo;
  return body;
}

std::optional<std::string> clean_text(const std::optional<std::string>& s, std::size_t max) {
  if (!s) return std::nullopt;
  std::string t = cut_chars(trimmed(*s), max);
  t = trimmed(t);
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<PraticaEvento> eventi_of(sql::Session& db, std::int64_t pratica_id) {
  return pratica_eventi_table().select(db, "WHERE pratica_id = ? ORDER BY start_dt, id", pratica_id);
}

SaveResult save_evento(sql::Session& db, const google::CalendarSettings& g, const Pratica& pratica,
                       const EventForm& form) {
  auto start = form_datetime(form.start_date, form.start_time, kStartFallbackHour);
  if (!start) return {SaveOutcome::bad_start};
  std::optional<util::DateTime> end;
  if (form.end_date && !util::trim(*form.end_date).empty())
    end = form_datetime(form.end_date, form.end_time, kEndFallbackHour);
  if (!end) end = start;

  PraticaEvento e;
  const auto id = parse_id(form.evento_id);
  db.begin_write();
  if (id) {
    auto stored = pratica_eventi_table().get(db, *id);
    if (!stored || stored->pratica_id != pratica.id) {
      db.rollback();
      return {SaveOutcome::not_found};
    }
    e = *stored;
  } else {
    e.pratica_id = pratica.id;
    e.created_at = utc_now_stored();
  }
  e.titolo = clean_text(form.titolo, kMaxTitolo).value_or("");
  e.descrizione = clean_text(form.descrizione, kMaxDescrizione);
  e.luogo = clean_text(form.luogo, kMaxLuogo);
  e.start_dt = to_stored(*start);
  e.end_dt = to_stored(*end);
  e.updated_at = utc_now_stored();
  if (id) pratica_eventi_table().update(db, e);
  else pratica_eventi_table().insert(db, e);
  db.commit();

  if (form.sync_google && google::connected(g)) {
    // Obtaining the connection is not guarded: the event is already saved.
    if (auto service = google::get_service(g)) push_evento(db, *service, pratica.numero, e);
  }
  return {SaveOutcome::saved, e.id};
}

bool push_evento(sql::Session& db, google::CalendarService& service, std::int64_t numero, PraticaEvento& e) {
  const Json body = google_body(e, numero);
  std::string new_id;
  try {
    if (e.google_event_id && !e.google_event_id->empty()) {
      service.update_event(google::kPrimary, *e.google_event_id, body);
      return true;
    }
    new_id = json_text(service.create_event(google::kPrimary, body), "id");
  } catch (const std::exception& ex) {
    log_google_failure("Invio dell'evento", ex);
    return false;
  }
  if (new_id.empty() || new_id.size() > kMaxGoogleId) return false;
  e.google_event_id = new_id;
  e.updated_at = utc_now_stored();
  db.exec("UPDATE pratica_eventi SET google_event_id = ?, updated_at = ? WHERE id = ?", new_id, e.updated_at, e.id);
  db.commit();
  return true;
}

bool delete_evento(sql::Session& db, const google::CalendarSettings& g, std::int64_t pratica_id,
                   std::int64_t evento_id) {
  auto e = pratica_eventi_table().get(db, evento_id);
  if (!e || e->pratica_id != pratica_id) return false;
  if (e->google_event_id && !e->google_event_id->empty() && google::connected(g)) {
    if (auto service = google::get_service(g)) {
      try {
        service->delete_event(google::kPrimary, *e->google_event_id);
      } catch (const std::exception& ex) {
        log_google_failure("Eliminazione dell'evento", ex);
      }
    }
  }
  db.begin_write();
  db.exec("DELETE FROM pratica_eventi WHERE id = ? AND pratica_id = ?", evento_id, pratica_id);
  db.commit();
  return true;
}

PullOutcome pull_from_google(sql::Session& db, const google::CalendarSettings& g, const Pratica& pratica) {
  auto service = google::get_service(g);
  if (!service) return PullOutcome::no_service;
  auto linked = pratica_eventi_table().select(
      db, "WHERE pratica_id = ? AND google_event_id IS NOT NULL AND google_event_id <> '' ORDER BY start_dt, id",
      pratica.id);
  if (linked.empty()) return PullOutcome::no_linked;

  // Google first, with no transaction open; then every change at once.
  std::vector<PraticaEvento> changed;
  for (auto& e : linked) {
    auto ev = service->get_event(google::kPrimary, *e.google_event_id);
    if (!ev) continue;
    // Without a start the record could not hold the event: left as stored.
    auto start = google_to_local_if_any(*ev, "start", kStartFallbackHour);
    if (!start) continue;
    e.start_dt = *start;
    e.end_dt = google_to_local_if_any(*ev, "end", kEndFallbackHour);
    if (auto title = clean_text(json_text(*ev, "summary"), kMaxTitolo)) e.titolo = *title;
    e.descrizione = clean_text(pulled_description(json_text(*ev, "description")), kMaxDescrizione);
    e.luogo = clean_text(json_text(*ev, "location"), kMaxLuogo);
    changed.push_back(std::move(e));
  }
  db.begin_write();
  const std::string now = utc_now_stored();
  for (const auto& e : changed)
    db.exec(
        "UPDATE pratica_eventi SET start_dt = ?, end_dt = ?, titolo = ?, descrizione = ?, luogo = ?, updated_at = ?"
        " WHERE id = ? AND pratica_id = ?",
        e.start_dt, e.end_dt, e.titolo, e.descrizione, e.luogo, now, e.id, pratica.id);
  db.commit();
  return PullOutcome::done;
}

LinkResult link_google_event(sql::Session& db, const google::CalendarSettings& g, const std::string& google_event_id,
                             std::optional<std::int64_t> pratica_id) {
  if (!pratica_id || *pratica_id == 0) return {"nopraticaselected"};
  auto pratica = pratiche_table().get(db, *pratica_id);
  if (!pratica) return {"praticanotfound"};
  auto service = google::get_service(g);
  if (!service) return {"nogoogle"};
  std::optional<Json> ev;
  if (!google_event_id.empty() && google_event_id.size() <= kMaxGoogleId)
    ev = service->get_event(google::kPrimary, google_event_id);
  if (!ev) return {"googleeventnotfound"};

  const Json none = Json::object();
  PraticaEvento e;
  e.start_dt = google_to_local(ev->value("start", none), kStartFallbackHour);
  e.end_dt = google_to_local(ev->value("end", none), kEndFallbackHour);
  e.titolo = clean_text(json_text(*ev, "summary"), kMaxTitolo).value_or("Evento Google");
  e.descrizione = clean_text(pulled_description(json_text(*ev, "description")), kMaxDescrizione);
  e.luogo = clean_text(json_text(*ev, "location"), kMaxLuogo);
  e.google_event_id = google_event_id;
  e.pratica_id = pratica->id;
  e.updated_at = utc_now_stored();

  db.begin_write();
  auto existing = pratica_eventi_table().select_one(db, "WHERE google_event_id = ? ORDER BY id LIMIT 1", google_event_id);
  if (existing) {
    e.id = existing->id;
    e.created_at = existing->created_at;
    pratica_eventi_table().update(db, e);
  } else {
    e.created_at = e.updated_at;
    pratica_eventi_table().insert(db, e);
  }
  db.commit();
  return {"", e.id, pratica->id};
}

}  // namespace novatrio::eventi
