#pragma once
// Calendar dates and zone-less date-times, ISO 8601 / Italian / HTTP forms.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::util {

// A calendar date. Stored as days since 1970-01-01, so arithmetic and
// comparisons are plain integer operations.
class Date {
 public:
  constexpr Date() = default;  // 1970-01-01
  constexpr explicit Date(std::chrono::sys_days days) : days_(days) {}
  // Throws std::invalid_argument when the date does not exist.
  Date(int year, unsigned month, unsigned day);
  static std::optional<Date> from_ymd(int year, unsigned month, unsigned day);

  std::chrono::sys_days sys_days() const { return days_; }
  std::chrono::year_month_day ymd() const { return std::chrono::year_month_day{days_}; }
  int year() const { return static_cast<int>(ymd().year()); }
  unsigned month() const { return static_cast<unsigned>(ymd().month()); }
  unsigned day() const { return static_cast<unsigned>(ymd().day()); }
  std::chrono::weekday weekday() const { return std::chrono::weekday{days_}; }
  unsigned iso_weekday() const { return weekday().iso_encoding(); }  // 1 = Monday .. 7 = Sunday
  bool is_leap_year() const { return ymd().year().is_leap(); }

  // Month arithmetic clamps to the last day of the target month (31 Jan + 1 = 28/29 Feb).
  Date add_months(int months) const;
  Date add_years(int years) const { return add_months(years * 12); }

  Date& operator+=(std::chrono::days d) { days_ += d; return *this; }
  Date& operator-=(std::chrono::days d) { days_ -= d; return *this; }
  friend Date operator+(Date a, std::chrono::days d) { return a += d; }
  friend Date operator-(Date a, std::chrono::days d) { return a -= d; }
  friend std::chrono::days operator-(Date a, Date b) { return a.days_ - b.days_; }
  friend auto operator<=>(const Date&, const Date&) = default;

 private:
  std::chrono::sys_days days_{};
};

// A wall-clock date and time with microseconds and no zone. Which zone it is
// in (UTC or server-local) is the caller's knowledge.
class DateTime {
 public:
  using Micros = std::chrono::sys_time<std::chrono::microseconds>;

  constexpr DateTime() = default;
  // Throws std::invalid_argument on an hour/minute/second/microsecond out of range.
  explicit DateTime(Date date, int hour = 0, int minute = 0, int second = 0, int microsecond = 0);
  // Reads the clock value as wall-clock time (UTC when it came from system_clock).
  static constexpr DateTime from_sys(Micros tp) { DateTime d; d.tp_ = tp; return d; }
  constexpr Micros to_sys() const { return tp_; }

  Date date() const { return Date{std::chrono::floor<std::chrono::days>(tp_)}; }
  std::chrono::microseconds time_of_day() const { return tp_ - std::chrono::floor<std::chrono::days>(tp_); }
  int hour() const;
  int minute() const;
  int second() const;
  int microsecond() const;

  DateTime& operator+=(std::chrono::microseconds d) { tp_ += d; return *this; }
  DateTime& operator-=(std::chrono::microseconds d) { tp_ -= d; return *this; }
  friend DateTime operator+(DateTime a, std::chrono::microseconds d) { return a += d; }
  friend DateTime operator-(DateTime a, std::chrono::microseconds d) { return a -= d; }
  friend std::chrono::microseconds operator-(const DateTime& a, const DateTime& b) { return a.tp_ - b.tp_; }
  friend auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  Micros tp_{};
};

DateTime utc_now();
DateTime local_now();               // server time zone (localtime_r)
Date local_today();
// The wall-clock time of the server's zone at that instant.
DateTime to_local(std::chrono::system_clock::time_point tp);

// A UTC date-time as the server's zone shows that instant.
DateTime utc_to_local(const DateTime& utc);

std::string to_iso(const Date& d);  // 2026-12-20
// 2026-12-20T10:11:12, plus .123456 only when the microseconds are non-zero.
std::string to_iso(const DateTime& dt, char separator = 'T');
// The form SQLite's CURRENT_TIMESTAMP uses: 2026-12-20 10:11:12
inline std::string to_sql(const DateTime& dt) { return to_iso(dt, ' '); }
std::string format_it(const Date& d);  // 20/12/2026

// Exactly YYYY-MM-DD naming an existing day; nothing before or after.
std::optional<Date> parse_iso_date(std::string_view s);
// YYYY-MM-DD{T| }HH:MM[:SS[.f{1,6}]]; seconds may be left out as HTML
// datetime-local inputs do.
std::optional<DateTime> parse_iso_datetime(std::string_view s);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::sys_seconds t);
inline std::string format_http_date(std::chrono::system_clock::time_point t) {
  return format_http_date(std::chrono::floor<std::chrono::seconds>(t));
}
// Accepts IMF-fixdate and the two obsolete forms (RFC 850, asctime) that
// recipients are asked to understand.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view s);

}  // namespace platform::util
