#include "app/calendar/google_calendar.h"

#include "platform/http/form.h"
#include "platform/net/http_client.h"
#include "platform/util/time.h"
#include "platform/web/json_reader.h"

namespace novatrio::google {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// A list of a hundred events with long descriptions stays well below this.
constexpr std::size_t kMaxAnswerBytes = 8u << 20;

}  // namespace

std::string utc_now_rfc3339() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return platform::util::to_iso(platform::util::DateTime::from_sys(now)) + "Z";
}

std::string CalendarService::events_url(const std::string& calendar) const {
  return settings_.api_base + "/calendars/" + platform::http::percent_encode(calendar) + "/events";
}

Json CalendarService::call(const std::string& method, const std::string& url, const Json* body) {
  platform::net::HttpResult r;
  try {
    r = platform::net::http_request(method, url, body ? body->dump() : std::string(),
                                    body ? "application/json; charset=utf-8" : "", settings_.timeout,
                                    {{"Authorization", "Bearer " + token_.access_token}, {"Accept", "application/json"}},
                                    kMaxAnswerBytes);
  } catch (const platform::net::HttpClientError& e) {
    throw GoogleError(std::string("Google Calendar non raggiungibile: ") + e.what());
  } catch (const std::invalid_argument&) {
    // A token with a line break cannot be sent as a header.
    throw GoogleError("Token Google non valido.");
  }
  if (r.status < 200 || r.status >= 300)
    throw GoogleError("Google Calendar ha risposto con lo stato " + std::to_string(r.status) + ".", r.status);
  if (r.body.empty()) return Json::object();
  Json j = platform::read_json_or_discarded(r.body);
  if (j.is_discarded() || !j.is_object()) throw GoogleError("Risposta di Google Calendar non valida.");
  return j;
}

Json CalendarService::list_events(const std::string& calendar, std::optional<std::string> from,
                                  std::optional<std::string> to, int max) {
  platform::http::Fields q = {{"timeMin", from.value_or(utc_now_rfc3339())}};
  if (to) q.emplace_back("timeMax", *to);
  q.emplace_back("maxResults", std::to_string(std::clamp(max, 1, 2500)));
  q.emplace_back("singleEvents", "true");
  q.emplace_back("orderBy", "startTime");
  Json j = call("GET", events_url(calendar) + "?" + platform::http::urlencode(q), nullptr);
  auto it = j.find("items");
  if (it == j.end()) return Json::array();
  if (!it->is_array()) throw GoogleError("Risposta di Google Calendar non valida.");
  Json out = Json::array();
  for (auto& e : *it)
    if (e.is_object()) out.push_back(std::move(e));
  return out;
}

Json CalendarService::create_event(const std::string& calendar, const Json& body) {
  return call("POST", events_url(calendar), &body);
}

Json CalendarService::update_event(const std::string& calendar, const std::string& id, const Json& body) {
  return call("PUT", events_url(calendar) + "/" + platform::http::percent_encode(id), &body);
}

void CalendarService::delete_event(const std::string& calendar, const std::string& id) {
  call("DELETE", events_url(calendar) + "/" + platform::http::percent_encode(id), nullptr);
}

std::optional<Json> CalendarService::get_event(const std::string& calendar, const std::string& id) {
  try {
    return call("GET", events_url(calendar) + "/" + platform::http::percent_encode(id), nullptr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool connected(const CalendarSettings& settings) {
  std::error_code ec;
  return fs::exists(settings.token_file, ec);
}

std::optional<CalendarService> get_service(const CalendarSettings& settings) {
  auto token = read_token(settings.token_file);
  if (!token) return std::nullopt;
  if (token->expired() && token->refresh_token) {
    refresh_token(*token, settings.timeout);
    write_token(settings.token_file, *token);
  }
  return CalendarService(settings, std::move(*token));
}

}  // namespace novatrio::google
