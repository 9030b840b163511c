#pragma once
// Google Calendar's API version 3 over the office's connection: list,
// insert, replace, delete and read events of one calendar.
#include <optional>
#include <string>

#include "app/calendar/google_auth.h"
#include "platform/web/json.h"

namespace novatrio::google {

// The authorised account's main calendar.
inline constexpr const char* kPrimary = "primary";

class CalendarService {
 public:
  CalendarService(CalendarSettings settings, Token token) : settings_(std::move(settings)), token_(std::move(token)) {}

  // Events with recurring ones expanded, by start time; `from` (RFC 3339)
  // defaults to now in UTC. GoogleError on any failure.
  platform::Json list_events(const std::string& calendar, std::optional<std::string> from = std::nullopt,
                             std::optional<std::string> to = std::nullopt, int max = 10);
  platform::Json create_event(const std::string& calendar, const platform::Json& body);
  platform::Json update_event(const std::string& calendar, const std::string& id, const platform::Json& body);
  void delete_event(const std::string& calendar, const std::string& id);
  // The event, or nullopt on any failure.
  std::optional<platform::Json> get_event(const std::string& calendar, const std::string& id);

  const Token& token() const { return token_; }

 private:
  platform::Json call(const std::string& method, const std::string& url, const platform::Json* body);
  std::string events_url(const std::string& calendar) const;

  CalendarSettings settings_;
  Token token_;
};

// Connected exactly when the token file exists.
bool connected(const CalendarSettings& settings);
// The connection, refreshed first (and the token file written again) when
// the access token has expired and a refresh token exists; nullopt without
// a token file. GoogleError when the file or the refresh fails.
std::optional<CalendarService> get_service(const CalendarSettings& settings);

// Now in UTC as RFC 3339 with a Z suffix, whole seconds.
std::string utc_now_rfc3339();

}  // namespace novatrio::google
