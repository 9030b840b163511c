/*
 * Pins down how Decimal reads, calculates, rounds, prints and compares amounts. Most checks follow
 * one path: a literal goes through D or a parser, one operation is applied, and the printed text
 * is compared. Text is used because it shows the sign of zero and the trailing zeros, which
 * equality ignores: 1.0 equals 1.00. Tables hold the cases with many spellings or roundings, and
 * the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/money/decimal.h"

namespace {

using platform::money::Decimal;
using platform::money::Rounding;

// Throws on a literal the parser refuses, so that a typing mistake in a test is reported instead
// of reading an empty optional. The type is a plain runtime_error, so it cannot satisfy a test
// that expects one of the decimal errors.
Decimal D(const char* s) {
  auto d = Decimal::parse(s);
  if (!d) throw std::runtime_error(std::string("bad literal ") + s);
  return *d;
}

// The strict parser takes the whole text or nothing: no spaces, no separators, no special values.
// It keeps every digit, 33 in the longest case, although arithmetic rounds to 28. Exponents are
// accepted up to 10000 either way, and digits after the point count: 0.1e-10000 is stored as 1
// with exponent -10001 and is refused.
TEST(DecimalParse, StrictFormsAndRefusals) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"12", "12"},
      {"-0.50", "-0.50"},
      {"1e3", "1E+3"},
      {"+.5", "0.5"},
      {"5.", "5"},
      {"007.10", "7.10"},  // leading zeros are decimal, not octal
      {"-0", "-0"},
      {"1E-10000", "1E-10000"},
      {"1.5e10000", "1.5E+10000"},
      {"123456789012345678901234567890.123", "123456789012345678901234567890.123"},  // not rounded
      {" 12.5 ", nullptr},
      {"12.5 ", nullptr},
      {"1_000", nullptr},
      {"1,5", nullptr},
      {"", nullptr},
      {"-", nullptr},
      {".", nullptr},
      {"e5", nullptr},
      {"1e", nullptr},
      {"1e+", nullptr},
      {"1.2.3", nullptr},
      {"--1", nullptr},
      {"0x10", nullptr},
      {"NaN", nullptr},
      {"Infinity", nullptr},
      {"1e10001", nullptr},
      {"1E-10001", nullptr},
      {"0.1e-10000", nullptr},  // stored exponent -10001
      {"1e99999999999999999999999", nullptr},
  };
  for (const auto& c : cases) {
    const auto d = Decimal::parse(c.in);
    if (c.out == nullptr) {
      // The message reads *d only when the check fails, and then there is a value, so an empty
      // optional is never read.
      EXPECT_FALSE(d.has_value()) << '"' << c.in << "\" parsed as " << *d;
    } else {
      // An ASSERT, because the next line reads the value and the test must stop if there is none.
      ASSERT_TRUE(d.has_value()) << '"' << c.in << '"';
      EXPECT_EQ(d->to_string(), c.out) << '"' << c.in << '"';
    }
  }
}

// The comma is the decimal sign wherever it appears, and the dots before it can then only group
// thousands: 1.229,12 becomes 1229.12. Without a comma, several dots group and a single one is the
// decimal point. Groups must be complete, a first one of one to three digits without a leading
// zero and then exactly three each, so 1.22,5 and 01.229,00 are refused, not guessed at. Blanks
// around the number are dropped, inside it they are an error.
TEST(DecimalParse, FormReaderItalianAndPlain) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
    // Changes only the reading of a lone dot: 1.500 is 1500 with it and 1.500 without. Where the
    // digits do not form a valid group, as in 1500.50 or 0.125, the input is refused and not taken
    // as a fraction. A comma still starts decimals.
    bool whole = false;  // a field of whole units
  };
  const std::vector<Case> cases = {
      {"1.229,12", "1229.12"},
      {"1229,12", "1229.12"},
      {"1229.12", "1229.12"},
      {" -1.229,12 ", "-1229.12"},
      {"1.234.567,8", "1234567.8"},
      {"0,50", "0.50"},
      {",5", "0.5"},
      {"12,", "12"},
      {"12", "12"},
      {"1.000,00", "1000.00"},
      {"1.229.000", "1229000"},  // several dots without a comma group thousands
      {"1.234.567", "1234567"},
      {"-1.234.567", "-1234567"},
      {"1.500", "1.500"},        // a single dot is the decimal point
      {"10.555", "10.555"},
      {"1000.5", "1000.5"},
      {"1000,50", "1000.50"},
      {"12.50", "12.50"},
      {"0.125", "0.125"},
      {"1234.567", "1234.567"},
      {"\t+7,00\n", "7.00"},
      {"5.", "5"},
      {"1e3", "1E+3"},           // the exponent as the strict parser reads it
      {"1,5E-2", "0.015"},
      {"1,229.12", nullptr},     // English grouping is refused, not misread
      {"1.22,5", nullptr},
      {"12.29.1", nullptr},
      {"1.2290,00", nullptr},
      {"1.234.5678", nullptr},
      {".1.000", nullptr},
      {"1..000", nullptr},
      {"1.000.", nullptr},
      {"1,2,3", nullptr},
      {"1.000,5.0", nullptr},
      {"--5", nullptr},
      {"+-5", nullptr},
      {"1e99999", nullptr},
      {"1 229,12", nullptr},
      {"€ 12", nullptr},
      {",", nullptr},
      {"", nullptr},
      {"-", nullptr},
      {"01.229,00", nullptr},
      // Whole units: a lone dot can only group thousands.
      {"25.000", "25000", true},
      {"1.500", "1500", true},
      {"1.234.567", "1234567", true},
      {"25.000,00", "25000.00", true},
      {"1500,5", "1500.5", true},
      {"1500.50", nullptr, true},
      {"0.125", nullptr, true},
  };
  for (const auto& c : cases) {
    const auto d = Decimal::parse_form(c.in, c.whole);
    if (c.out == nullptr) {
      EXPECT_FALSE(d.has_value()) << '"' << c.in << "\" read as " << *d;
    } else {
      ASSERT_TRUE(d.has_value()) << '"' << c.in << '"';
      EXPECT_EQ(d->to_string(), c.out) << '"' << c.in << '"';
    }
  }
}

TEST(DecimalIntegers, ExactAtTheLimits) {
  EXPECT_EQ(Decimal(0).to_string(), "0");
  EXPECT_EQ(Decimal(-42).to_string(), "-42");
  // The magnitude of the smallest 64-bit integer does not fit the signed type, so negating it
  // before widening would overflow.
  EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
  // Must not pass through a signed type, where this value would turn into -1.
  EXPECT_EQ(Decimal(std::numeric_limits<std::uint64_t>::max()).to_string(), "18446744073709551615");
  // A character type has to be taken as the number 200, not as a character.
  EXPECT_EQ(Decimal(static_cast<unsigned char>(200)).to_string(), "200");
  // Integers mix into arithmetic and comparisons directly.
  EXPECT_EQ((D("0.10") * 3).to_string(), "0.30");
  // The integer stands on the left here, so the operators cannot depend on a Decimal being the
  // first operand.
  EXPECT_EQ((1 - D("0.22")).to_string(), "0.78");
  EXPECT_TRUE(D("5.00") == 5);
  EXPECT_TRUE(D("-0.01") < 0);
}

// Results carry at most 28 significant digits, with ties going to the even digit. An exact result
// keeps a scale that follows from the operands: a product adds the decimals, so 1000 * 0.22 is
// 220.00, and a difference keeps the longer ones, so equal amounts leave 0.00 and not 0.
TEST(DecimalArithmetic, ScaleAndPrecision) {
  EXPECT_EQ((D("1") / D("3")).to_string(), "0.3333333333333333333333333333");
  EXPECT_EQ((D("2") / D("3")).to_string(), "0.6666666666666666666666666667");
  EXPECT_EQ((D("100.00") / D("4")).to_string(), "25.00");
  EXPECT_EQ((D("1000") * D("0.22")).to_string(), "220.00");
  EXPECT_EQ((D("1229.12") - D("1229.12")).to_string(), "0.00");
  // Subtracting zero from a negative zero keeps the minus, while the difference of two equal
  // amounts above is a positive zero.
  EXPECT_EQ((D("-0.00") - D("0")).to_string(), "-0.00");
  // Carry past the 28th digit moves the exponent.
  EXPECT_EQ((D("9999999999999999999999999999") + D("1")).to_string(), "1.000000000000000000000000000E+28");
  // A far smaller addend still decides a tie.
  EXPECT_EQ((D("1E+28") + D("5")).to_string(), "1.000000000000000000000000000E+28");
  // At this size the last of the 28 digits is worth 10, so adding 5 is an exact tie and goes to
  // the even 0. The tiny excess here breaks the tie upwards, so digits far below the precision
  // must not be dropped before rounding.
  EXPECT_EQ((D("1E+28") + D("5.0000000000000000001")).to_string(), "1.000000000000000000000000001E+28");
}

TEST(DecimalArithmetic, Errors) {
  EXPECT_THROW(D("1") / D("0"), platform::money::DivisionByZero);
  // Zero divided by zero is reported as the same error, and the sign and scale of the divisor do
  // not matter.
  EXPECT_THROW(D("0") / D("-0.00"), platform::money::DivisionByZero);
  // The largest exponent the parser takes. Each squaring doubles it, so ten of them would reach
  // 10000 * 1024 = 10240000. The test asks only that one of the steps throws, not which one.
  Decimal x = D("1E+10000");
  EXPECT_THROW(
      {
        for (int i = 0; i < 10; ++i) x = x * x;
      },
      platform::money::ExponentOverflow);
  // The same towards zero: a result too small to hold raises an error as well and does not
  // silently become 0.
  Decimal y = D("1E-10000");
  EXPECT_THROW(
      {
        for (int i = 0; i < 10; ++i) y = y * y;
      },
      platform::money::ExponentOverflow);
  // Every error is a DecimalError.
  EXPECT_THROW(D("1") / D("0"), platform::money::DecimalError);
}

// Quantizing to exponent -2 leaves two decimals. A tie exists only when the dropped part is
// exactly half: 0.125 goes to the even 0.12 and 0.135 to 0.14, but 0.1250000001 is above half and
// gives 0.13. Up and Down work on the magnitude, while Ceiling and Floor follow the number line,
// so -0.121 becomes -0.12 with one and -0.13 with the other. A negative amount rounded to nothing
// keeps its minus.
TEST(DecimalQuantize, MoneyBoundaries) {
  struct Case {
    const char* in;
    Rounding r;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"0.125", Rounding::HalfEven, "0.12"},
      {"0.135", Rounding::HalfEven, "0.14"},
      {"2.675", Rounding::HalfEven, "2.68"},  // exact decimal, not a binary 2.67499...
      {"-1.005", Rounding::HalfEven, "-1.00"},
      {"-1.015", Rounding::HalfEven, "-1.02"},
      {"0.1250000001", Rounding::HalfEven, "0.13"},
      {"0.125", Rounding::HalfUp, "0.13"},
      {"-0.125", Rounding::HalfUp, "-0.13"},
      {"0.125", Rounding::HalfDown, "0.12"},
      {"0.129", Rounding::Down, "0.12"},
      {"-0.129", Rounding::Down, "-0.12"},
      {"0.121", Rounding::Up, "0.13"},
      {"-0.121", Rounding::Ceiling, "-0.12"},
      {"-0.121", Rounding::Floor, "-0.13"},
      {"-0.001", Rounding::HalfEven, "-0.00"},
      {"7", Rounding::HalfEven, "7.00"},
      {"0", Rounding::HalfEven, "0.00"},
      {"99.995", Rounding::HalfEven, "100.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).quantize(-2, c.r).to_string(), c.out) << c.in << " rounding " << static_cast<int>(c.r);
  }
  // A decimal passed as the target lends only its exponent, here -2. The tie then goes to the even
  // digit by default.
  EXPECT_EQ(D("1229.125").quantize(D("0.01")).to_string(), "1229.12");
  // A positive exponent rounds left of the point: at 2 the hundreds are kept, so 1234.5 becomes 12
  // hundreds, printed as 1.2E+3.
  EXPECT_EQ(D("1234.5").quantize(2).to_string(), "1.2E+3");
}

TEST(DecimalQuantize, RefusesWhatCannotFit) {
  // With two decimals this needs 33 digits, more than the 28 a result may have. It is refused,
  // since rounding would not give the scale asked for.
  EXPECT_THROW(D("1E+30").quantize(-2), platform::money::InvalidOperation);
  // Has 28 digits before the point and fits until it is rounded: the tie goes up to 1 followed by
  // 28 zeros, which is 29 digits. So the size has to be checked after rounding.
  EXPECT_THROW(D("9999999999999999999999999999.5").quantize(0), platform::money::InvalidOperation);
  EXPECT_THROW(D("1").quantize(1000000), platform::money::InvalidOperation);
  EXPECT_THROW(D("1").to_fixed(-1), platform::money::InvalidOperation);
}

// Both forms round ties to even unless told otherwise, so 0.5 without decimals is 0 and 1.5 is 2,
// and both write exponents out in full. They differ in the separators and in the minus, which only
// the plain form keeps on a zero.
TEST(DecimalFormat, StringsFixedAndItalian) {
  struct Case {
    const char* in;
    int places;
    const char* fixed;
    const char* italian;
  };
  const std::vector<Case> cases = {
      {"1229.12", 2, "1229.12", "1.229,12"},
      {"-1229.125", 2, "-1229.12", "-1.229,12"},
      {"1234567.891", 2, "1234567.89", "1.234.567,89"},
      {"999.995", 2, "1000.00", "1.000,00"},
      {"100", 2, "100.00", "100,00"},
      {"123456", 0, "123456", "123.456"},
      {"0.5", 0, "0", "0"},
      {"1.5", 0, "2", "2"},
      {"0.07", 2, "0.07", "0,07"},
      {"1E+6", 2, "1000000.00", "1.000.000,00"},
      {"1.23E-7", 3, "0.000", "0,000"},
      {"-0.001", 2, "-0.00", "0,00"},  // no minus on a shown zero
      {"-0", 2, "-0.00", "0,00"},
      {"-7", 1, "-7.0", "-7,0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).to_fixed(c.places), c.fixed) << c.in;
    // Grouping has to follow rounding: 999.995 has no thousands until it becomes 1.000,00.
    EXPECT_EQ(D(c.in).to_italian(c.places), c.italian) << c.in;
  }
  // Left out, the places are two and ties go to the even digit.
  EXPECT_EQ(D("2.675").to_italian(), "2,68");
  EXPECT_EQ(D("2.679").to_italian(2, Rounding::Down), "2,67");
  // Plain notation ends at six decimals for a single digit; one place further the text switches to
  // an exponent.
  EXPECT_EQ(D("0.0000001").to_string(), "1E-7");
  EXPECT_EQ(D("0.000001").to_string(), "0.000001");
  EXPECT_EQ(D("-0.00").to_string(), "-0.00");
}

TEST(DecimalCompare, NumericValueNotSpelling) {
  EXPECT_EQ(D("1.0"), D("1.00"));
  EXPECT_EQ(D("-0"), D("0.000"));
  EXPECT_EQ(D("1E+2"), D("100"));
  EXPECT_LT(D("-2"), D("-1.99"));
  EXPECT_LT(D("0.1"), D("1E+5"));
  EXPECT_GT(D("1E-10000"), D("0"));
  // The exponents lie 20000 apart, so the order has to come from sign and magnitude. For negative
  // numbers the larger magnitude is the smaller value.
  EXPECT_LT(D("-1E+10000"), D("-1E-10000"));

  // Hashing follows equality, so equal amounts collapse in a set.
  std::unordered_set<Decimal> set;
  // Nine spellings of two values: six of them are 1 and three are zero. Equal values must have
  // equal hashes, so trailing zeros, the exponent of a zero and its sign may not influence the
  // hash.
  for (const char* s : {"1.0", "1.00", "1", "0.1E+1", "100E-2", "0", "-0", "0E+7", "1000000000000000000000E-21"}) {
    set.insert(D(s));
  }
  EXPECT_EQ(set.size(), 2u);
  // Different values may share a hash by the rules of the containers; these two checks make sure
  // that the sign and the position of the point take part in it.
  EXPECT_NE(D("1.5").hash(), D("-1.5").hash());
  EXPECT_NE(D("1.5").hash(), D("15").hash());
}

TEST(DecimalMisc, SignAbsNegAndDouble) {
  // A zero has sign 0 even when it carries a minus; is_signed is what reports the stored minus.
  EXPECT_EQ(D("-0.00").sign(), 0);
  EXPECT_TRUE(D("-0.00").is_signed());
  EXPECT_TRUE(D("-0.00").is_zero());
  EXPECT_EQ(D("-3.1").sign(), -1);
  EXPECT_EQ(D("3.1").sign(), 1);
  EXPECT_EQ(D("-3.10").abs().to_string(), "3.10");
  EXPECT_EQ((-D("0.00")).to_string(), "0.00");   // as Python: never -0
  EXPECT_EQ((-D("-0.00")).to_string(), "0.00");
  EXPECT_EQ((-D("1.10")).to_string(), "-1.10");
  EXPECT_DOUBLE_EQ(D("1229.12").to_double(), 1229.12);
  EXPECT_DOUBLE_EQ(D("-1E-3").to_double(), -0.001);
  // Negative zero compares equal to zero, so only the sign bit can show that the minus survived
  // the conversion.
  EXPECT_TRUE(std::signbit(D("-0").to_double()));
  // Values outside the range of a double become infinity or zero instead of raising an error.
  EXPECT_EQ(D("1E+9999").to_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(D("-1E-9999").to_double(), 0.0);
}

TEST(DecimalValue, CopiesAndMovesAreIndependent) {
  Decimal a = D("123456789012345678901234567890123456789");  // beyond inline limbs
  Decimal b = a;
  // Arithmetic rounds the 39 digits to 28 even when adding 1, so b changes visibly, while a must
  // keep every digit: the copy may not share storage with it.
  b += 1;
  EXPECT_EQ(a.to_string(), "123456789012345678901234567890123456789");
  EXPECT_EQ(b.to_string(), "1.234567890123456789012345679E+38");
  Decimal c = std::move(a);
  EXPECT_EQ(c.to_string(), "123456789012345678901234567890123456789");
  std::vector<Decimal> v;
  // The vector grows without reserve, so its elements are moved or copied to new storage several
  // times along the way.
  for (int i = 0; i < 100; ++i) v.push_back(c * i);
  EXPECT_EQ(v[99], c * 99);
  // Gives a value to an object that was moved from above; nothing reads it between the move and
  // this line.
  a = v[3];
  EXPECT_EQ(a, c * 3);
}

}  // namespace
