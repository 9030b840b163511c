#include "app/calendar/ical.h"

#include <ctime>

#include "app/calendar/eventi.h"
#include "platform/util/time.h"

namespace novatrio::ical {

namespace util = platform::util;

namespace {

std::string stamp(const util::DateTime& utc) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", utc.date().year(), utc.date().month(), utc.date().day(),
                utc.hour(), utc.minute(), utc.second());
  return buf;
}

void property(std::string& out, std::string_view name, std::string_view value) {
  std::string line(name);
  line += ':';
  line += value;
  out += fold_line(line);
}

void vevent(std::string& out, const PraticaEvento& e, std::int64_t numero) {
  std::string start = local_to_utc_stamp(e.start_dt);
  if (start.empty()) return;
  out += "BEGIN:VEVENT\r\n";
  property(out, "UID", "evento-" + std::to_string(e.id) + "@novatrio");
  auto updated = util::parse_iso_datetime(e.updated_at);
  property(out, "DTSTAMP", updated ? stamp(*updated) : start);
  property(out, "DTSTART", start);
  // An end before or at the start (accepted by the form) is left out.
  if (e.end_dt)
    if (std::string end = local_to_utc_stamp(*e.end_dt); !end.empty() && end > start) property(out, "DTEND", end);
  std::string title = e.titolo.empty() ? eventi::practice_line(numero) : e.titolo;
  property(out, "SUMMARY", escape_text(title));
  std::string description = eventi::push_description(e.descrizione, numero);
  if (!description.empty()) property(out, "DESCRIPTION", escape_text(description));
  if (e.luogo && !e.luogo->empty()) property(out, "LOCATION", escape_text(*e.luogo));
  out += "END:VEVENT\r\n";
}

}  // namespace

std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' || c == ';' || c == ',') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      // Other control characters are not allowed in TEXT.
    } else {
      out += c;
    }
  }
  return out;
}

std::string fold_line(std::string_view line) {
  std::string out;
  std::size_t room = 75;
  while (line.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line.substr(0, cut));
    out += "\r\n ";
    line.remove_prefix(cut);
    room = 74;  // the leading space counts
  }
  out.append(line);
  out += "\r\n";
  return out;
}

std::string local_to_utc_stamp(const std::string& stored_local) {
  auto dt = util::parse_iso_datetime(stored_local);
  if (!dt) return {};
  std::tm tm{};
  tm.tm_year = dt->date().year() - 1900;
  tm.tm_mon = static_cast<int>(dt->date().month()) - 1;
  tm.tm_mday = static_cast<int>(dt->date().day());
  tm.tm_hour = dt->hour();
  tm.tm_min = dt->minute();
  tm.tm_sec = dt->second();
  tm.tm_isdst = -1;  // the zone's rules decide
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return {};
  return stamp(util::DateTime::from_sys(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::from_time_t(t))));
}

std::string calendar(const std::string& name, const std::vector<PraticaEvento>& eventi,
                     const std::map<std::int64_t, std::int64_t>& numeri) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Novatrio//Calendario dello studio//IT\r\n"
                    "CALSCALE:GREGORIAN\r\nMETHOD:PUBLISH\r\n";
  property(out, "X-WR-CALNAME", escape_text(name));
  for (const auto& e : eventi) {
    auto it = numeri.find(e.pratica_id);
    vevent(out, e, it == numeri.end() ? 0 : it->second);
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

}  // namespace novatrio::ical
