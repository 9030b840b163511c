#pragma once
// Practice events: the event form's reading rules, the Google event body,
// the conversion of Google date-times, and the operations shared by the
// practice page, the calendar page and the deadline calculator.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/calendar/google_calendar.h"
#include "app/calendar/models_eventi.h"
#include "app/registry/models_registry.h"
#include "platform/sql/db.h"
#include "platform/util/time.h"
#include "platform/web/json.h"

namespace novatrio::eventi {

// The title offered for a new event.
inline constexpr const char* kDefaultEventTitle = "|NV|";
inline constexpr int kStartFallbackHour = 9;
inline constexpr int kEndFallbackHour = 18;
// Column bounds of the record.
inline constexpr std::size_t kMaxTitolo = 255;
inline constexpr std::size_t kMaxLuogo = 255;
inline constexpr std::size_t kMaxGoogleId = 255;
inline constexpr std::size_t kMaxDescrizione = 8000;

// Stored form of a wall-clock time: "YYYY-MM-DD HH:MM:SS".
std::string to_stored(const platform::util::DateTime& dt);
std::optional<platform::util::DateTime> from_stored(const std::string& s);
// The current UTC time in the stored form, whole seconds.
std::string utc_now_stored();

// `date` (YYYY-MM-DD) at `time` (HH:MM, seconds allowed), or at
// fallback_hour:00 when the time is empty; nullopt when unreadable.
std::optional<platform::util::DateTime> form_datetime(const std::optional<std::string>& date,
                                                      const std::optional<std::string>& time, int fallback_hour);

// A Google `start` or `end` object as a stored local time: its dateTime
// converted to the server's zone at that instant; an unreadable one's first
// 16 characters as wall-clock time; else its all-day date at fallback_hour;
// else the current local time.
std::string google_to_local(const platform::Json& when, int fallback_hour);
// The same, but nothing for an absent, non-object or empty object.
std::optional<std::string> google_to_local_if_any(const platform::Json& event, const char* member, int fallback_hour);

// "Pratica n. {numero}".
std::string practice_line(std::int64_t numero);
// The description a push sends: the description, an empty line and the
// practice line, which is not added again when the description already
// ends with it; just the description for practice number 0.
std::string push_description(const std::optional<std::string>& descrizione, std::int64_t numero);
// A description read back from Google: trimmed, a trailing practice line
// (and the empty line before it) removed; null when nothing is left.
std::optional<std::string> pulled_description(const std::string& text);
// The Google event a push sends.
platform::Json google_body(const PraticaEvento& e, std::int64_t numero);

// Trimmed and cut to `max` bytes at a character boundary; null when empty.
std::optional<std::string> clean_text(const std::optional<std::string>& s, std::size_t max);

// The posted event form.
struct EventForm {
  std::optional<std::string> evento_id, titolo, descrizione, start_date, start_time, end_date, end_time, luogo;
  bool sync_google = false;
};

enum class SaveOutcome { saved, bad_start, not_found };
struct SaveResult {
  SaveOutcome outcome = SaveOutcome::saved;
  std::int64_t evento_id = 0;
};
// Creates or (with a numeric evento_id of this practice) updates an event
// and commits; then, when asked and connected, pushes it to Google.
SaveResult save_evento(platform::sql::Session& db, const google::CalendarSettings& g, const Pratica& pratica,
                       const EventForm& form);

// Sends the event to Google (replaced when it has an id, created and its id
// stored otherwise, committed). A failure of Google is ignored: false.
bool push_evento(platform::sql::Session& db, google::CalendarService& service, std::int64_t numero,
                 PraticaEvento& e);

// Deletes the event of this practice, and first its Google copy when
// connected (a failure there ignored); false when there is no such event.
bool delete_evento(platform::sql::Session& db, const google::CalendarSettings& g, std::int64_t pratica_id,
                   std::int64_t evento_id);

enum class PullOutcome { done, no_service, no_linked };
// Reads every linked event of the practice back from Google and commits once.
PullOutcome pull_from_google(platform::sql::Session& db, const google::CalendarSettings& g, const Pratica& pratica);

// Attaches a Google event to a practice: the one local event with that id
// is moved and overwritten, or a new one is inserted. Returns the error
// code of the calendar page (empty on success) and the event's id.
struct LinkResult {
  std::string error;
  std::int64_t evento_id = 0;
  std::int64_t pratica_id = 0;
};
LinkResult link_google_event(platform::sql::Session& db, const google::CalendarSettings& g,
                             const std::string& google_event_id, std::optional<std::int64_t> pratica_id);

// A practice's events, earliest start first.
std::vector<PraticaEvento> eventi_of(platform::sql::Session& db, std::int64_t pratica_id);

}  // namespace novatrio::eventi
