// The calculators called directly: rounding, rates, Easter, holidays,
// deadlines, court fee, legal fees and the tax code.
#include <gtest/gtest.h>

#include <limits>

#include "app/calculators/calcolatori_studio.h"
#include "app/calculators/calcolatori_tempo.h"

namespace calc = novatrio::calcolatori;
using platform::Json;
using platform::util::Date;

namespace {

// The calculators round money to cents through this function, so its edge rule is pinned by
// itself. The value as stored decides: 2.675 is held as 2.67499..., so it goes down to 2.67.
// Scaling by 100 first would give exactly 267.5, a false tie that half-even turns into 2.68. A
// change to the rounding method has to keep these rows.
TEST(CalcolatoriRounding, HalvesGoToEvenByTheStoredValue) {
  struct Case {
    double in, out;
  } cases[] = {
      {0.125, 0.12},    // exact half, even below
      {0.375, 0.38},    // exact half, even above
      {2.675, 2.67},    // stored just below the half
      {1.005, 1.0},     // stored just below the half
      {0.135, 0.14},    // stored just above the half
      {78.936, 78.94},  // plain nearest
      {-0.125, -0.12},
      {1025.0, 1025.0},
  };
  // Neighbouring cents lie far outside the few-ulp tolerance of EXPECT_DOUBLE_EQ, so a wrong cent
  // still fails while the binary form of 0.12 or 2.67 does not matter.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(calc::round_half_even(c.in), c.out) << c.in;
}

// Years are picked for their spread: ordinary years, the century leap year 2000 and both ends of
// the Easter range, 22 March and 25 April. Just the Sunday is checked here. Easter Monday is
// checked through is_festivo in the next test.
TEST(CalcolatoriEaster, KnownSundaysAndMondays) {
  EXPECT_EQ(calc::calcola_pasqua(2024), Date(2024, 3, 31));
  EXPECT_EQ(calc::calcola_pasqua(2025), Date(2025, 4, 20));
  EXPECT_EQ(calc::calcola_pasqua(2028), Date(2028, 4, 16));
  EXPECT_EQ(calc::calcola_pasqua(2000), Date(2000, 4, 23));
  EXPECT_EQ(calc::calcola_pasqua(2285), Date(2285, 3, 22));  // earliest possible
  EXPECT_EQ(calc::calcola_pasqua(2038), Date(2038, 4, 25));  // latest possible
}

// The fixed feasts in this table fall on weekdays in the chosen years (25 December 2024 is a
// Wednesday, 6 January 2023 a Friday), so the Sunday rule cannot hide a missing one. The false
// rows sit next to holidays to catch an off-by-one: 2 April 2024 is the Tuesday after Easter
// Monday.
TEST(CalcolatoriHoliday, SundaysFixedDaysAndEasterMonday) {
  struct Case {
    Date d;
    bool festivo;
  } cases[] = {
      {Date(2025, 4, 21), true},    // Easter Monday
      {Date(2024, 4, 1), true},     // Easter Monday 2024
      {Date(2025, 4, 20), true},    // Easter Sunday (a Sunday)
      {Date(2025, 4, 19), false},   // Saturday works
      {Date(2024, 12, 25), true},   {Date(2024, 12, 26), true}, {Date(2024, 12, 27), false},
      {Date(2024, 8, 15), true},    {Date(2024, 8, 16), false}, // August alone is not a holiday
      {Date(2023, 1, 6), true},     {Date(2023, 6, 2), true},   {Date(2023, 11, 1), true},
      {Date(2023, 12, 8), true},    {Date(2023, 5, 1), true},   {Date(2023, 4, 25), true},
      {Date(2024, 3, 31), true},    {Date(2024, 4, 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(calc::is_festivo(c.d), c.festivo) << platform::util::to_iso(c.d);
  // STREQ compares the characters. EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(calc::giorno_settimana(Date(2025, 4, 17)), "Gio");
  EXPECT_STREQ(calc::giorno_settimana(Date(2025, 4, 20)), "Dom");
  EXPECT_STREQ(calc::giorno_settimana(Date(2025, 4, 21)), "Lun");
}

// The optional third argument matters for "personalizzato" alone among these rows: it is returned
// as given, and its absence means 0.0 rather than an error. A year such as 2031 still gets a rate,
// 12.5, so callers need no range check of their own.
TEST(CalcolatoriInteressi, RateOfYear) {
  EXPECT_DOUBLE_EQ(calc::tasso_anno("legale", 2023, std::nullopt), 5.0);
  EXPECT_DOUBLE_EQ(calc::tasso_anno("legale", 2019, std::nullopt), 2.5);
  EXPECT_DOUBLE_EQ(calc::tasso_anno("moratorio", 2022, std::nullopt), 10.0);
  EXPECT_DOUBLE_EQ(calc::tasso_anno("moratorio", 2031, std::nullopt), 12.5);
  EXPECT_DOUBLE_EQ(calc::tasso_anno("personalizzato", 2024, 3.25), 3.25);
  EXPECT_DOUBLE_EQ(calc::tasso_anno("personalizzato", 2024, std::nullopt), 0.0);
}

// One expected row of "dettaglio". Dates are in the reply's dd/mm/yyyy form, while the request
// uses yyyy-mm-dd. The first row leaves out the start day and later rows count both ends: 1 June
// to 31 December 2023 is 213 days, 1 January to 1 June 2024 is 153.
struct Periodo {
  int anno;
  std::string dal, al;
  std::int64_t giorni;
  double tasso, interesse;
};
// One request with its expected reply. An empty tasso stands for a rate that was not given, which
// differs from a rate of 0 in the call though both give no interest.
struct InteressiCase {
  const char* name;
  double capitale;
  std::string inizio, fine, tipo;
  std::optional<double> tasso;
  std::int64_t giorni_totali;
  double interessi, totale;
  std::vector<Periodo> periodi;
};

// Interest is capital × rate × days / 365, in leap years too: all of 2024 at 2.5% on 1000 gives
// 365 days and 25.00. A capital of 36500 makes one day at 1% worth 1.00, so those rows can be
// checked by head. A start on 31 December leaves no day in that year, and its row is dropped
// instead of shown with 0 days.
TEST(CalcolatoriInteressi, PeriodsByCalendarYear) {
  const InteressiCase cases[] = {
      {"whole 2024 legale", 1000, "2024-01-01", "2024-12-31", "legale", std::nullopt, 365, 25.0, 1025.0,
       {{2024, "01/01/2024", "31/12/2024", 365, 2.5, 25.0}}},
      {"across a year moratorio", 1000, "2023-06-01", "2024-06-01", "moratorio", std::nullopt, 366, 122.42, 1122.42,
       {{2023, "01/06/2023", "31/12/2023", 213, 12.0, 70.03}, {2024, "01/01/2024", "01/06/2024", 153, 12.5, 52.40}}},
      {"1 January alone", 1000, "2023-06-01", "2024-01-01", "legale", std::nullopt, 214, 29.25, 1029.25,
       {{2023, "01/06/2023", "31/12/2023", 213, 5.0, 29.18}, {2024, "01/01/2024", "01/01/2024", 1, 2.5, 0.07}}},
      {"31 December start", 36500, "2023-12-31", "2024-01-10", "legale", std::nullopt, 10, 25.0, 36525.0,
       {{2024, "01/01/2024", "10/01/2024", 10, 2.5, 25.0}}},
      {"custom rate absent", 1000, "2024-01-01", "2024-03-01", "personalizzato", std::nullopt, 60, 0.0, 1000.0,
       {{2024, "01/01/2024", "01/03/2024", 60, 0.0, 0.0}}},
      {"custom rate", 36500, "2024-01-01", "2024-01-11", "personalizzato", 4.0, 10, 40.0, 36540.0,
       {{2024, "01/01/2024", "11/01/2024", 10, 4.0, 40.0}}},
      {"years outside the tables", 36500, "2030-12-30", "2031-01-02", "moratorio", std::nullopt, 3, 37.5, 36537.5,
       {{2030, "30/12/2030", "31/12/2030", 1, 12.5, 12.5}, {2031, "01/01/2031", "02/01/2031", 2, 12.5, 25.0}}},
  };
  for (const auto& c : cases) {
    // The trace adds the case name to a failure inside the loop body, since the assertions below
    // do not name the case.
    SCOPED_TRACE(c.name);
    Json r = calc::risposta_interessi(c.capitale, c.inizio, c.fine, c.tipo, c.tasso);
    EXPECT_EQ(r["giorni_totali"], c.giorni_totali);
    EXPECT_DOUBLE_EQ(r["interessi"].get<double>(), c.interessi);
    // The total comes from unrounded interest. In the moratorio case the parts are 70.0274 and
    // 52.3973, which add up to 122.4247 and show 122.42. Adding the rounded rows would show
    // 122.43.
    EXPECT_DOUBLE_EQ(r["totale"].get<double>(), c.totale);
    // The loop below indexes the reply by the expected number of rows, so a different size has to
    // end the test here.
    ASSERT_EQ(r["dettaglio"].size(), c.periodi.size());
    std::int64_t somma = 0;
    for (std::size_t i = 0; i < c.periodi.size(); ++i) {
      const Json& p = r["dettaglio"][i];
      EXPECT_EQ(p["anno"], c.periodi[i].anno);
      EXPECT_EQ(p["dal"], c.periodi[i].dal);
      EXPECT_EQ(p["al"], c.periodi[i].al);
      EXPECT_EQ(p["giorni"], c.periodi[i].giorni);
      EXPECT_DOUBLE_EQ(p["tasso"].get<double>(), c.periodi[i].tasso);
      EXPECT_DOUBLE_EQ(p["interesse"].get<double>(), c.periodi[i].interesse);
      somma += p["giorni"].get<std::int64_t>();
    }
    // The rows must cover the span without a gap or a day counted twice at New Year: 213 + 153 =
    // 366, the days from 1 June 2023 to 1 June 2024 with the leap day.
    EXPECT_EQ(somma, c.giorni_totali);
  }
}

// Pins two things that value checks miss: the order in which the reply's members are written, and
// rounding done once at the end. Adding the two rounded rows would give interest 0.0 and a total
// of 29.2 instead of 29.21.
TEST(CalcolatoriInteressi, MemberOrderAndTotalFromUnroundedInterest) {
  // Two one-day periods of 0.004 each: each shows 0.0, the total 0.008 shows 0.01.
  Json r = calc::risposta_interessi(29.2, "2023-12-30", "2024-01-01", "personalizzato", 5.0);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The extra parentheses keep the commas in the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(keys, (std::vector<std::string>{"capitale", "giorni_totali", "interessi", "totale", "dettaglio"}));
  ASSERT_EQ(r["dettaglio"].size(), 2u);
  EXPECT_DOUBLE_EQ(r["dettaglio"][0]["interesse"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(r["dettaglio"][1]["interesse"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(r["interessi"].get<double>(), 0.01);
  EXPECT_DOUBLE_EQ(r["totale"].get<double>(), 29.21);
}

// Two kinds of refusal carry different statuses: dates in the wrong order are 400, a date that
// cannot be read is 500. The HTTP replies show the same two numbers for these inputs, so a change
// here reaches clients.
TEST(CalcolatoriInteressi, Refusals) {
  // Turns an outcome into a pair that can be compared: the error's status and text, or 200 with an
  // empty text when nothing was thrown. An exception of another type is not caught and fails the
  // test.
  auto status_of = [](const std::string& a, const std::string& b) {
    try {
      calc::risposta_interessi(1000, a, b, "legale", std::nullopt);
    } catch (const calc::CalcoloError& e) {
      return std::make_pair(e.status(), std::string(e.what()));
    }
    return std::make_pair(200, std::string());
  };
  // Equal dates are refused as well, because the start day does not count and the span would hold
  // no day.
  EXPECT_EQ(status_of("2024-01-01", "2024-01-01"),
            std::make_pair(400, std::string("La data finale deve essere successiva alla data iniziale")));
  EXPECT_EQ(status_of("2024-02-01", "2024-01-01").first, 400);
  EXPECT_EQ(status_of("01/01/2024", "2024-02-01").first, 500);
  // 30 February has the right shape but is no calendar day, so parsing must check the date itself
  // and not just the pattern.
  EXPECT_EQ(status_of("2024-01-01", "2024-02-30").first, 500);
}

// The capital has a fixed limit, while the rate is judged by what it does to the amounts. 1e12 has
// 13 digits before the point and is refused; 999999999999.99 has 12 and passes, and so does a
// negative capital. A rate of 1e300 on the largest capital goes past the range of a double, yet
// 1e250 on 1000 is still computed.
TEST(CalcolatoriInteressi, CapitalOrRateThatGiveNoAmountsAreRefused) {
  const std::string bad_capital = "Capitale non valido: sono ammesse al massimo 12 cifre prima della virgola";
  const std::string bad_rate = "Tasso personalizzato non valido";
  struct Case {
    double capitale;
    std::string tipo;
    std::optional<double> tasso;
    // The expected text decides which path must be taken: the try block demands an empty one, the
    // catch block the exact message.
    std::string error;  // empty: computed
  } cases[] = {
      {1e308, "legale", std::nullopt, bad_capital},
      {-1e308, "moratorio", std::nullopt, bad_capital},
      {1e12, "legale", std::nullopt, bad_capital},
      {999999999999.99, "moratorio", std::nullopt, ""},
      {-1000, "legale", std::nullopt, ""},
      {1000, "personalizzato", 1e308, bad_rate},
      {1000, "personalizzato", -1e308, bad_rate},
      {999999999999.99, "personalizzato", 1e300, bad_rate},
      {1000, "personalizzato", 1e250, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capitale) + " " + c.tipo);
    try {
      // The span of 8100 calendar years lets interest build up over a very long run, so an
      // overflow that needs many periods would show too.
      Json r = calc::risposta_interessi(c.capitale, "1900-01-01", "9999-12-31", c.tipo, c.tasso);
      // Reaching this line means nothing was thrown, so a case that expects a refusal fails here
      // and prints the message it should have had.
      EXPECT_EQ(c.error, "");
      for (const char* k : {"capitale", "interessi", "totale"}) EXPECT_TRUE(r[k].is_number()) << k;
      // ASSERT stops at the first bad row. With thousands of rows, EXPECT could print thousands of
      // failures for one cause.
      for (const auto& p : r["dettaglio"]) ASSERT_TRUE(p["interesse"].is_number());
    } catch (const calc::CalcoloError& e) {
      // An unexpected refusal is caught here as well: its text is compared with an empty string
      // and fails.
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.status(), 400);
    }
  }
}

// One deadline request. An empty scadenza or a negative saltati or totali means that value is not
// checked. righe is the number of detail rows, which can be smaller than the days walked.
struct TermineCase {
  const char* name;
  std::string notifica;
  std::int64_t giorni;
  // True makes August count like other months; false skips the whole of it.
  bool feriale;
  std::string scadenza;
  std::int64_t saltati, totali;
  std::size_t righe;
};

// Counting starts the day after notification, and Saturdays count. Suspended August from Friday 26
// July 2024: 27, 29, 30 and 31 July are days 1 to 4; Sunday 28 July, 31 August days and Sunday 1
// September are skipped, 33 in all; 2 to 7 September are days 5 to 10. With August counted the
// tenth day is 7 August and two Sundays are skipped.
TEST(CalcolatoriTermini, WorkingDayCounts) {
  const TermineCase cases[] = {
      {"Easter 2025", "2025-04-17", 3, false, "22/04/2025", 2, 5, 5},
      {"August suspended", "2024-07-26", 10, false, "07/09/2024", 33, 43, 43},
      {"August counted", "2024-07-26", 10, true, "07/08/2024", 2, 12, 12},
      {"Christmas", "2024-12-24", 1, false, "27/12/2024", 2, 3, 3},
      {"150 days", "2024-01-10", 150, true, "", -1, -1, 100},
      {"zero days", "2024-03-15", 0, false, "15/03/2024", 0, 0, 0},
      {"negative days", "2024-03-15", -5, false, "15/03/2024", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = calc::risposta_termine(c.notifica, c.giorni, c.feriale);
    if (!c.scadenza.empty()) {
      EXPECT_EQ(r["data_scadenza"], c.scadenza);
    }
    if (c.saltati >= 0) {
      EXPECT_EQ(r["giorni_festivi_saltati"], c.saltati);
    }
    if (c.totali >= 0) {
      EXPECT_EQ(r["giorni_totali"], c.totali);
    }
    // The rows follow the days walked up to a cap of 100, as the 150-day case shows. A term of
    // zero or less walks no day, has no rows and falls due on the notification date.
    EXPECT_EQ(r["dettaglio"].size(), c.righe);
    // The request is echoed unchanged, so a term of -5 comes back as -5 even though it counts as
    // 0.
    EXPECT_EQ(r["giorni_richiesti"], c.giorni);
    EXPECT_EQ(r["include_feriale"], c.feriale);
    // Days counted and skipped add up to the calendar days walked.
    EXPECT_EQ(r["giorni_totali"].get<std::int64_t>(),
              std::max<std::int64_t>(c.giorni, 0) + r["giorni_festivi_saltati"].get<std::int64_t>());
  }
}

// Rows begin on the day after notification and include the skipped days, so a reader can follow
// the count. The term of 3 is used up on 18, 19 and 22 April, the rows whose "conta" is true.
TEST(CalcolatoriTermini, DetailRowsOfEaster2025) {
  Json r = calc::risposta_termine("2025-04-17", 3, false);
  const Json expected = Json::parse(R"([
    {"data":"18/04/2025","giorno_settimana":"Ven","festivo":false,"conta":true},
    {"data":"19/04/2025","giorno_settimana":"Sab","festivo":false,"conta":true},
    {"data":"20/04/2025","giorno_settimana":"Dom","festivo":true,"conta":false},
    {"data":"21/04/2025","giorno_settimana":"Lun","festivo":true,"conta":false},
    {"data":"22/04/2025","giorno_settimana":"Mar","festivo":false,"conta":true}])");
  EXPECT_EQ(r["dettaglio"], expected);
  EXPECT_EQ(r["data_notifica"], "17/04/2025");
  // Checked apart from the rows because the member order of the outer object is part of the reply.
  EXPECT_EQ(r.begin().key(), "data_notifica");
}

// The cap applies to the listed rows, not to the count. The walk goes on past row 100 until 150
// days have counted, so the deadline is later than the last row shown.
TEST(CalcolatoriTermini, LongCountStillReachesItsEnd) {
  auto r = calc::calcola_termine(Date(2024, 1, 10), 150, true);
  EXPECT_EQ(r.dettaglio.size(), 100u);
  EXPECT_EQ(r.giorni_totali - r.giorni_festivi_saltati, 150);
  EXPECT_GT(r.scadenza, r.dettaglio.back().data);
}

// From 20 December 9999 just 11 days are left, so a term of 30 cannot end within the calendar. The
// calculation throws instead of returning a date that would be wrong.
TEST(CalcolatoriTermini, PastTheLastDateIsRefusedNotRunOn) {
  try {
    calc::calcola_termine(Date(9999, 12, 20), 30, true);
    // Reached when the call returns normally. Without it, a missing exception would let this block
    // pass unnoticed.
    FAIL() << "no error";
  } catch (const calc::CalcoloError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  // A huge count stops at the last date too, and quickly.
  EXPECT_THROW(calc::calcola_termine(Date(2024, 1, 1), std::numeric_limits<std::int64_t>::max(), false),
               calc::CalcoloError);
  // The last day itself can still be reached.
  EXPECT_EQ(calc::calcola_termine(Date(9999, 12, 30), 1, true).scadenza, Date(9999, 12, 31));
}

// Upper bounds belong to their bracket: 1100 pays 43 and one cent more pays 98. Labour cases have
// their own bounds, so 2582.28 pays 43 there, whereas a civil case already pays 98 from 1100.01. A
// negative value lands in the lowest bracket.
TEST(CalcolatoriContributo, Brackets) {
  struct Case {
    double valore;
    std::string tipo;
    int contributo;
    // Held as Json because the top bracket has no upper bound and the reply says so with null, not
    // with a large number.
    Json max;
  } cases[] = {
      {1100, "civile", 43, 1100},
      {1100.01, "civile", 98, 5200},
      {520000, "civile", 1214, 520000},
      {520000.01, "civile", 1686, nullptr},
      {3000000, "civile", 1686, nullptr},
      {2582.28, "lavoro", 43, 2582.28},
      {2582.29, "lavoro", 98, 5164.57},
      {516456.91, "lavoro", 1686, nullptr},
      {1100.01, "penale", 98, 5200},  // unknown kinds use the civil brackets
      {-50, "civile", 43, 1100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tipo + " " + std::to_string(c.valore));
    Json r = calc::risposta_contributo(c.valore, c.tipo);
    EXPECT_EQ(r["contributo"], c.contributo);
    // The kind is echoed as sent, so "penale" stays in the reply although the civil brackets set
    // its fee.
    EXPECT_EQ(r["tipo_causa"], c.tipo);
    EXPECT_DOUBLE_EQ(r["valore_causa"].get<double>(), c.valore);
    EXPECT_EQ(r["scaglione"]["importo"], c.contributo);
    if (c.max.is_null()) {
      EXPECT_TRUE(r["scaglione"]["max"].is_null());
    } else {
      EXPECT_DOUBLE_EQ(r["scaglione"]["max"].get<double>(), c.max.get<double>());
    }
  }
  // The whole text is compared once to pin what the field checks leave open: the member order,
  // 3000000.0 written with a decimal, and max present as null rather than left out.
  EXPECT_EQ(calc::risposta_contributo(3000000, "civile").dump(),
            R"({"valore_causa":3000000.0,"tipo_causa":"civile","contributo":1686,"scaglione":{"max":null,"importo":1686}})");
}

// The amounts build on one another: expenses are 15% of the fee, cpa 4% of fee plus expenses, iva
// 22% of the sum so far. For 300 that gives 45, 13.80, a base of 358.80, iva 78.936 shown as
// 78.94, and a total of 437.74. An unknown phase and level are not refused: they give a fee of 500
// and are echoed.
TEST(CalcolatoriSpeseLegali, PhasesAndLevels) {
  struct Case {
    double valore;
    std::string fase, scaglione;
    double compenso, spese, cpa, imponibile, iva, totale;
  } cases[] = {
      {10000, "studio", "medio", 300.0, 45.0, 13.8, 358.8, 78.94, 437.74},
      {50000, "decisionale", "massimo", 6500.0, 975.0, 299.0, 7774.0, 1710.28, 9484.28},
      {10000, "ignota", "ignoto", 500.0, 75.0, 23.0, 598.0, 131.56, 729.56},
      {10000, "istruttoria", "minimo", 490.0, 73.5, 22.54, 586.04, 128.93, 714.97},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fase + " " + c.scaglione);
    Json r = calc::risposta_spese_legali(c.valore, c.fase, c.scaglione);
    EXPECT_EQ(r["fase"], c.fase);
    EXPECT_EQ(r["scaglione"], c.scaglione);
    EXPECT_DOUBLE_EQ(r["compenso"].get<double>(), c.compenso);
    EXPECT_DOUBLE_EQ(r["spese_forfettarie"].get<double>(), c.spese);
    EXPECT_DOUBLE_EQ(r["cpa"].get<double>(), c.cpa);
    EXPECT_DOUBLE_EQ(r["imponibile"].get<double>(), c.imponibile);
    EXPECT_DOUBLE_EQ(r["iva"].get<double>(), c.iva);
    EXPECT_DOUBLE_EQ(r["totale"].get<double>(), c.totale);
  }
  std::vector<std::string> keys;
  Json r = calc::risposta_spese_legali(1, "studio", "medio");
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"valore_causa", "fase", "scaglione", "compenso", "spese_forfettarie",
                                            "cpa", "imponibile", "iva", "totale"}));
}

// Consonants come first, then vowels, then X up to three letters. A first name with four or more
// consonants takes the first, third and fourth, so Gianfranco is GFR as a name and GNF as a
// surname. Only plain A, E, I, O and U act as vowels: Nicolò has N, C, L, Ò on the consonant side
// and gives NLÒ. Apostrophes and spaces drop out.
TEST(CalcolatoriCodiceFiscale, NameLetters) {
  struct Case {
    std::string testo;
    bool nome;
    std::string atteso;
  } cases[] = {
      {"Rossi", false, "RSS"},   {"Mario", true, "MRA"},     {"Gianfranco", true, "GFR"},
      {"Fo", false, "FOX"},      {"D'Amico", false, "DMC"},  {"Nicolò", true, "NLÒ"},
      {"De Luca", false, "DLC"}, {"Anna", true, "NNA"},      {"Gianfranco", false, "GNF"},
      {"", false, "XXX"},        {"Müller", false, "MÜL"},   {"è", true, "ÈXX"},
      // Full Unicode case mapping, in every script.
      {"ș", false, "ȘXX"},       {"Ștefănescu", false, "ȘTF"}, {"Ιώ", false, "ΙΏX"},
      {"Thị", false, "THỊ"},     {"ễ", false, "ỄXX"},  {"ß", false, "SSX"},
      {"ﬀ", false, "FFX"},       // one letter upper-cased to two
      {"ǰ", false, "JXX"},       // J with a combining caron: the mark is no letter
      {"Ǆ", true, "ǄXX"},       {"ǆ", true, "ǄXX"},
  };
  for (const auto& c : cases) EXPECT_EQ(calc::codifica_nome_cognome(c.testo, c.nome), c.atteso) << c.testo;
}

// The parts are surname, name, two year digits, a month letter, the day, four characters for the
// place and a closing X. For a woman 40 is added to the day: 15 becomes 55 and 31 becomes 71. The
// sex and the place are accepted in lower case. A short place is padded, Rom to ROMX, and a long
// one is cut, Milano to MILA.
TEST(CalcolatoriCodiceFiscale, WholeCodes) {
  struct Case {
    std::string cognome, nome, sesso, data, comune, atteso;
  } cases[] = {
      {"Rossi", "Mario", "M", "1980-01-01", "H501", "RSSMRA80A01H501X"},
      {"Bianchi", "Anna", "F", "1975-05-15", "f205", "BNCNNA75E55F205X"},
      {"Rossi", "Mario", "f", "1980-12-31", "Rom", "RSSMRA80T71ROMXX"},
      {"Verdi", "Luca", "M", "2003-10-09", "Milano", "VRDLCU03R09MILAX"},
  };
  for (const auto& c : cases) {
    std::string cf = calc::calcola_codice_fiscale(c.cognome, c.nome, c.sesso, c.data, c.comune);
    EXPECT_EQ(cf, c.atteso);
    // size() counts bytes, which equals the letters here because these names are plain ASCII. An
    // accented letter kept in the code would make it longer.
    EXPECT_EQ(cf.size(), 16u);
  }
  try {
    calc::calcola_codice_fiscale("Rossi", "Mario", "M", "01/01/1980", "H501");
    FAIL() << "no error";
  } catch (const calc::CalcoloError& e) {
    EXPECT_EQ(e.status(), 500);
    // The message has to quote the rejected date, so that the user can see which input was not
    // understood.
    EXPECT_NE(std::string(e.what()).find("01/01/1980"), std::string::npos);
  }
}

}  // namespace
