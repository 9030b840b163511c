#pragma once
// Practice events as an iCalendar document (RFC 5545), for phones and
// other calendar programs. Times are written in UTC, converted from the
// server's local wall-clock time by the zone's rules at that time.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/calendar/models_eventi.h"

namespace novatrio::ical {

// `numeri`: practice id to practice number, for the description's line.
std::string calendar(const std::string& name, const std::vector<PraticaEvento>& eventi,
                     const std::map<std::int64_t, std::int64_t>& numeri);

// TEXT value escaping: backslash, semicolon, comma and line breaks.
std::string escape_text(std::string_view s);
// Folds a content line at 75 octets (CRLF and a space), never inside a
// UTF-8 sequence; the result ends with CRLF.
std::string fold_line(std::string_view line);
// A stored local time as a UTC date-time "YYYYMMDDTHHMMSSZ"; empty when unreadable.
std::string local_to_utc_stamp(const std::string& stored_local);

}  // namespace novatrio::ical
