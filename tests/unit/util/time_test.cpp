#include "platform/util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace u = platform::util;
using namespace std::chrono;

TEST(ParseIsoDate, Table) {
  struct Case { const char* text; std::optional<u::Date> want; } cases[] = {
      {"2026-02-01", u::Date{2026, 2, 1}},
      {"2024-02-29", u::Date{2024, 2, 29}},  // leap year
      {"2000-02-29", u::Date{2000, 2, 29}},  // divisible by 400
      {"0001-01-01", u::Date{1, 1, 1}},
      {"9999-12-31", u::Date{9999, 12, 31}},
      {"2026-02-29", std::nullopt},  // not a leap year
      {"1900-02-29", std::nullopt},  // century, not leap
      {"2026-02-30", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"2026-01-00", std::nullopt},
      {"2026-2-01", std::nullopt},
      {"2026-02-1", std::nullopt},
      {"26-02-01", std::nullopt},
      {" 2026-02-01", std::nullopt},
      {"2026-02-01 ", std::nullopt},
      {"2026-02-01x", std::nullopt},
      {"2026/02/01", std::nullopt},
      {"2026-02-01T00:00:00", std::nullopt},
      {"+026-02-01", std::nullopt},
      {"2026-0a-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(u::parse_iso_date(c.text), c.want) << c.text;
}

TEST(ParseIsoDateTime, Table) {
  u::Date d{2026, 12, 20};
  struct Case { const char* text; std::optional<u::DateTime> want; } cases[] = {
      {"2026-12-20T10:11:12", u::DateTime{d, 10, 11, 12}},
      {"2026-12-20 10:11:12", u::DateTime{d, 10, 11, 12}},  // CURRENT_TIMESTAMP form
      {"2026-12-20T10:11:12.123456", u::DateTime{d, 10, 11, 12, 123456}},
      {"2026-12-20T10:11:12.5", u::DateTime{d, 10, 11, 12, 500000}},
      {"2026-12-20T10:11:12.000001", u::DateTime{d, 10, 11, 12, 1}},
      {"2026-12-20T10:11", u::DateTime{d, 10, 11}},  // datetime-local input
      {"2026-12-20T23:59:59", u::DateTime{d, 23, 59, 59}},
      {"2026-12-20T24:00:00", std::nullopt},
      {"2026-12-20T10:60:00", std::nullopt},
      {"2026-12-20T10:11:60", std::nullopt},
      {"2026-12-20T10:11:12.", std::nullopt},
      {"2026-12-20T10:11:12.1234567", std::nullopt},
      {"2026-12-20T10:11:12Z", std::nullopt},
      {"2026-12-20T10:11:12+01:00", std::nullopt},
      {"2026-12-20T1:11:12", std::nullopt},
      {"2026-12-20X10:11:12", std::nullopt},
      {"2026-12-20", std::nullopt},
      {"2026-02-30T10:11:12", std::nullopt},
      {"2026-12-20T10:11:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(u::parse_iso_datetime(c.text), c.want) << c.text;
}

TEST(IsoFormat, MicrosecondsOnlyWhenNonZero) {
  u::Date d{2026, 12, 20};
  EXPECT_EQ(u::to_iso(d), "2026-12-20");
  EXPECT_EQ(u::to_iso(u::Date{5, 1, 2}), "0005-01-02");
  EXPECT_EQ(u::to_iso(u::DateTime{d, 10, 11, 12}), "2026-12-20T10:11:12");
  EXPECT_EQ(u::to_iso(u::DateTime{d, 10, 11, 12, 123456}), "2026-12-20T10:11:12.123456");
  EXPECT_EQ(u::to_iso(u::DateTime{d, 0, 0, 0, 1000}), "2026-12-20T00:00:00.001000");
  EXPECT_EQ(u::to_sql(u::DateTime{d, 10, 11, 12}), "2026-12-20 10:11:12");
  EXPECT_EQ(u::format_it(d), "20/12/2026");
  EXPECT_EQ(u::format_it(u::Date{2026, 1, 5}), "05/01/2026");

  for (const char* s : {"2026-12-20T10:11:12", "2026-12-20T10:11:12.000100", "1999-01-01T00:00:00.999999"})
    EXPECT_EQ(u::to_iso(*u::parse_iso_datetime(s)), s);
}

TEST(DateArithmetic, DaysMonthsWeekdays) {
  u::Date d{2026, 12, 20};
  EXPECT_EQ(d.iso_weekday(), 7u);  // a Sunday
  EXPECT_EQ(d.weekday(), Sunday);
  EXPECT_EQ(d + days{12}, (u::Date{2027, 1, 1}));
  EXPECT_EQ(u::Date(2024, 2, 28) + days{1}, (u::Date{2024, 2, 29}));
  EXPECT_EQ(u::Date(2023, 2, 28) + days{1}, (u::Date{2023, 3, 1}));
  EXPECT_EQ((u::Date{2025, 1, 1} - u::Date{2024, 1, 1}).count(), 366);
  EXPECT_LT(u::Date(2026, 1, 31), u::Date(2026, 2, 1));

  EXPECT_EQ(u::Date(2024, 1, 31).add_months(1), (u::Date{2024, 2, 29}));
  EXPECT_EQ(u::Date(2025, 1, 31).add_months(1), (u::Date{2025, 2, 28}));
  EXPECT_EQ(u::Date(2025, 3, 31).add_months(-1), (u::Date{2025, 2, 28}));
  EXPECT_EQ(u::Date(2025, 11, 15).add_months(3), (u::Date{2026, 2, 15}));
  EXPECT_EQ(u::Date(2024, 2, 29).add_years(1), (u::Date{2025, 2, 28}));

  EXPECT_THROW(u::Date(2026, 2, 29), std::invalid_argument);
  EXPECT_THROW(u::DateTime(d, 24), std::invalid_argument);

  u::DateTime dt{d, 23, 59, 59, 999999};
  u::DateTime next = dt + microseconds{1};
  EXPECT_EQ(next.date(), (u::Date{2026, 12, 21}));
  EXPECT_EQ(next.hour(), 0);
  EXPECT_EQ(next - dt, microseconds{1});
}

TEST(LocalTime, FollowsServerZoneIncludingSummerTime) {
  // A POSIX rule needs no zone database: Central European Time.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  auto at = [](int y, unsigned m, unsigned d, int h) {
    return system_clock::time_point{sys_days{year{y} / month{m} / day{d}} + hours{h}};
  };
  EXPECT_EQ(u::to_iso(u::to_local(at(2026, 1, 15, 10))), "2026-01-15T11:00:00");
  EXPECT_EQ(u::to_iso(u::to_local(at(2026, 7, 15, 10))), "2026-07-15T12:00:00");
  EXPECT_EQ(u::to_iso(u::to_local(at(2026, 12, 31, 23))), "2027-01-01T00:00:00");
  EXPECT_EQ(u::to_local(at(2026, 7, 15, 10) + microseconds{42}).microsecond(), 42);

  auto diff = u::local_now() - u::utc_now();
  EXPECT_TRUE(abs(diff - hours{1}) < seconds{5} || abs(diff - hours{2}) < seconds{5});

  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(HttpDate, FormatAndParseAllThreeForms) {
  sys_seconds t{seconds{784111777}};  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(u::format_http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(u::format_http_date(sys_seconds{sys_days{year{2026} / 1 / 5}}), "Mon, 05 Jan 2026 00:00:00 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(u::parse_http_date(s), t) << s;
  sys_seconds later{sys_days{year{2030} / 3 / 9} + hours{1}};
  EXPECT_EQ(u::parse_http_date("Saturday, 09-Mar-30 01:00:00 GMT"), later);
  EXPECT_EQ(u::parse_http_date(u::format_http_date(later)), later);

  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMTx", "1994-11-06",
                          "Sun Nov 6 08:49:37 1994"})
    EXPECT_EQ(u::parse_http_date(bad), std::nullopt) << bad;
}
