#include "platform/util/time.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace platform::util {

namespace chr = std::chrono;

namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kWeekdaysLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at s[pos]; advances pos.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// Reads a three-letter month name; returns 1..12.
bool read_month_name(std::string_view s, std::size_t& pos, unsigned& month) {
  for (unsigned i = 0; i < 12; ++i) {
    if (s.substr(pos, 3) == kMonths[i]) {
      month = i + 1;
      pos += 3;
      return true;
    }
  }
  return false;
}

bool read_hms(std::string_view s, std::size_t& pos, int& h, int& m, int& sec) {
  return read_digits(s, pos, 2, h) && expect(s, pos, ":") && read_digits(s, pos, 2, m) &&
         expect(s, pos, ":") && read_digits(s, pos, 2, sec) && h < 24 && m < 60 && sec < 61;
}

std::optional<chr::sys_seconds> make_instant(int year, unsigned month, int day, int h, int m, int s) {
  auto d = Date::from_ymd(year, month, static_cast<unsigned>(day));
  if (!d) return std::nullopt;
  // A leap second is read as the last second of the minute.
  if (s == 60) s = 59;
  return d->sys_days() + chr::hours{h} + chr::minutes{m} + chr::seconds{s};
}

}  // namespace

Date::Date(int year, unsigned month, unsigned day) {
  auto d = from_ymd(year, month, day);
  if (!d) throw std::invalid_argument("invalid date");
  *this = *d;
}

std::optional<Date> Date::from_ymd(int year, unsigned month, unsigned day) {
  chr::year_month_day ymd{chr::year{year}, chr::month{month}, chr::day{day}};
  if (!ymd.ok()) return std::nullopt;
  return Date{chr::sys_days{ymd}};
}

Date Date::add_months(int months) const {
  auto ymd0 = ymd();
  auto shifted = chr::year_month{ymd0.year(), ymd0.month()} + chr::months{months};
  auto last = chr::year_month_day_last{shifted.year(), chr::month_day_last{shifted.month()}};
  chr::day d = ymd0.day() > last.day() ? last.day() : ymd0.day();
  return Date{chr::sys_days{chr::year_month_day{shifted.year(), shifted.month(), d}}};
}

DateTime::DateTime(Date date, int hour, int minute, int second, int microsecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      microsecond < 0 || microsecond > 999999)
    throw std::invalid_argument("invalid time of day");
  tp_ = date.sys_days() + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} +
        chr::microseconds{microsecond};
}

int DateTime::hour() const { return static_cast<int>(chr::duration_cast<chr::hours>(time_of_day()).count()); }
int DateTime::minute() const {
  return static_cast<int>(chr::duration_cast<chr::minutes>(time_of_day()).count() % 60);
}
int DateTime::second() const {
  return static_cast<int>(chr::duration_cast<chr::seconds>(time_of_day()).count() % 60);
}
int DateTime::microsecond() const { return static_cast<int>(time_of_day().count() % 1000000); }

DateTime utc_now() {
  return DateTime::from_sys(chr::floor<chr::microseconds>(chr::system_clock::now()));
}

DateTime to_local(chr::system_clock::time_point tp) {
  auto us = chr::floor<chr::microseconds>(tp);
  auto secs = chr::floor<chr::seconds>(us);
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return DateTime::from_sys(us);
  Date d{chr::sys_days{chr::year{tm.tm_year + 1900} / chr::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       chr::day{static_cast<unsigned>(tm.tm_mday)}}};
  int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  return DateTime{d, tm.tm_hour, tm.tm_min, sec, static_cast<int>((us - secs).count())};
}

DateTime local_now() { return to_local(chr::system_clock::now()); }

Date local_today() { return local_now().date(); }

std::string to_iso(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year(), d.month(), d.day());
  return buf;
}

std::string to_iso(const DateTime& dt, char separator) {
  Date d = dt.date();
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", d.year(), d.month(), d.day(),
                        separator, dt.hour(), dt.minute(), dt.second());
  if (int us = dt.microsecond(); us != 0)
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06d", us);
  return buf;
}

std::string format_it(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", d.day(), d.month(), d.year());
  return buf;
}

std::optional<Date> parse_iso_date(std::string_view s) {
  std::size_t pos = 0;
  int y, m, d;
  if (s.size() != 10 || !read_digits(s, pos, 4, y) || !expect(s, pos, "-") || !read_digits(s, pos, 2, m) ||
      !expect(s, pos, "-") || !read_digits(s, pos, 2, d))
    return std::nullopt;
  return Date::from_ymd(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::optional<DateTime> parse_iso_datetime(std::string_view s) {
  if (s.size() < 16 || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  auto date = parse_iso_date(s.substr(0, 10));
  if (!date) return std::nullopt;
  std::size_t pos = 11;
  int h, mi, sec = 0, us = 0;
  if (!read_digits(s, pos, 2, h) || !expect(s, pos, ":") || !read_digits(s, pos, 2, mi)) return std::nullopt;
  if (pos < s.size()) {
    if (!expect(s, pos, ":") || !read_digits(s, pos, 2, sec)) return std::nullopt;
    if (pos < s.size()) {
      if (!expect(s, pos, ".")) return std::nullopt;
      std::size_t digits = 0;
      while (pos < s.size() && is_digit(s[pos]) && digits < 6) {
        us = us * 10 + (s[pos] - '0');
        ++pos;
        ++digits;
      }
      if (digits == 0 || pos != s.size()) return std::nullopt;
      for (; digits < 6; ++digits) us *= 10;
    }
  }
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return DateTime{*date, h, mi, sec, us};
}

std::string format_http_date(chr::sys_seconds t) {
  auto days = chr::floor<chr::days>(t);
  chr::year_month_day ymd{days};
  chr::hh_mm_ss hms{t - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kWeekdays[chr::weekday{days}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<chr::sys_seconds> parse_http_date(std::string_view s) {
  // The weekday is checked only for its spelling: the date itself decides.
  std::size_t pos = 0;
  int day, year, h, m, sec;
  unsigned month;
  for (const char* w : kWeekdays) {
    std::size_t p = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (expect(s, p, w) && expect(s, p, ", ")) {
      if (read_digits(s, p, 2, day) && expect(s, p, " ") && read_month_name(s, p, month) &&
          expect(s, p, " ") && read_digits(s, p, 4, year) && expect(s, p, " ") && read_hms(s, p, h, m, sec) &&
          expect(s, p, " GMT") && p == s.size())
        return make_instant(year, month, day, h, m, sec);
      return std::nullopt;
    }
    p = 0;
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (expect(s, p, w) && expect(s, p, " ")) {
      if (!read_month_name(s, p, month) || !expect(s, p, " ")) return std::nullopt;
      if (p < s.size() && s[p] == ' ') {
        ++p;
        if (!read_digits(s, p, 1, day)) return std::nullopt;
      } else if (!read_digits(s, p, 2, day)) {
        return std::nullopt;
      }
      if (expect(s, p, " ") && read_hms(s, p, h, m, sec) && expect(s, p, " ") && read_digits(s, p, 4, year) &&
          p == s.size())
        return make_instant(year, month, day, h, m, sec);
      return std::nullopt;
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  for (const char* w : kWeekdaysLong) {
    pos = 0;
    if (expect(s, pos, w) && expect(s, pos, ", ")) {
      int yy;
      if (read_digits(s, pos, 2, day) && expect(s, pos, "-") && read_month_name(s, pos, month) &&
          expect(s, pos, "-") && read_digits(s, pos, 2, yy) && expect(s, pos, " ") &&
          read_hms(s, pos, h, m, sec) && expect(s, pos, " GMT") && pos == s.size()) {
        // A two-digit year more than 50 years ahead is the latest past one.
        int now_year = utc_now().date().year();
        year = now_year - now_year % 100 + yy;
        if (year > now_year + 50) year -= 100;
        return make_instant(year, month, day, h, m, sec);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace platform::util

namespace platform::util {

DateTime utc_to_local(const DateTime& utc) {
  auto since_epoch = utc - DateTime(Date{std::chrono::sys_days{}}, 0, 0, 0, 0);
  return to_local(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

}  // namespace platform::util
