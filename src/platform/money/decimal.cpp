/*
 * Implements decimal arithmetic on a sign, a non-negative big-integer coefficient and a
 * power-of-ten exponent, so 12.50 is 1250 with exponent -2. Operators compute an exact or slightly
 * longer result and pass it to Impl::finish, which rounds to the precision and checks the exponent
 * range. Parsing and quantize go through Impl::raw instead, which stores what it is given.
 * Rounding is concentrated in drop_digits, and the text functions reach it through rescale. The
 * big integer lives in a byte buffer inside Decimal, so constructors, assignments and the
 * destructor manage its lifetime by hand.
 */
#include "platform/money/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <ostream>
#include <utility>

#include <boost/multiprecision/cpp_int.hpp>

namespace platform::money {

namespace {

using BigInt = boost::multiprecision::cpp_int;

constexpr long long kPrec = Decimal::kPrecision;
constexpr long long kEmax = Decimal::kMaxExponent;
constexpr long long kEmin = -Decimal::kMaxExponent;
// Smallest exponent a value may carry (subnormal floor of the context).
constexpr long long kEtiny = kEmin - (kPrec - 1);

// The cpp_int is created by placement new inside Decimal's own storage, so a larger or more
// strictly aligned type must stop the build.
static_assert(sizeof(BigInt) <= 32 && alignof(BigInt) <= 16,
              "Decimal's coefficient buffer is too small for cpp_int");

// Powers up to 10^127 come from a table built once and shared by all threads. Larger ones are
// computed into a per-thread variable that the next large request on that thread overwrites, so
// use the reference before calling again and never hold two large results together.
const BigInt& pow10(unsigned long long n) {
  static const std::array<BigInt, 128> table = [] {
    std::array<BigInt, 128> t;
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  if (n < table.size()) return table[n];
  thread_local BigInt big;
  big = boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n));
  return big;
}

// Zero counts as one digit, matching how it prints. Values below 2^64 are counted by plain
// division.
long long digit_count(const BigInt& c) {
  if (c.is_zero()) return 1;
  const unsigned long long m = boost::multiprecision::msb(c);
  if (m < 64) {
    auto v = static_cast<unsigned long long>(c);
    long long n = 1;
    while (v >= 10) {
      v /= 10;
      ++n;
    }
    return n;
  }
  // 2^m <= c < 2^(m+1): the digit count is that of 2^m or one more.
  const auto est = static_cast<long long>(std::floor(static_cast<double>(m) * 0.30102999566398119521)) + 1;
  // One comparison settles the two candidates. 10^20 has its top bit at 66, which gives an
  // estimate of 20; since it reaches 10^20, the answer is 21.
  return c >= pow10(static_cast<unsigned long long>(est)) ? est + 1 : est;
}

// Divides c by 10^k, rounding the magnitude of a value with the given sign.
void drop_digits(BigInt& c, long long k, bool negative, Rounding r) {
  if (k <= 0) return;
  BigInt q;
  int half_cmp;  // remainder compared with half of 10^k
  bool inexact;
  // Avoids building a huge power of ten when the outcome is already known: dropping 3 digits from
  // 7 leaves 0 and a remainder far below half. At k equal to the digit count the full division is
  // still needed, since 7 with one digit dropped can round up to 1.
  if (k > digit_count(c) + 1) {
    // Every digit goes: what is left is a nonzero remainder below the half.
    q = 0;
    inexact = !c.is_zero();
    half_cmp = -1;
  } else {
    BigInt rem;
    const BigInt& p = pow10(static_cast<unsigned long long>(k));
    boost::multiprecision::divide_qr(c, p, q, rem);
    inexact = !rem.is_zero();
    // Doubling the remainder allows a comparison with 10^k itself. Dropping one digit of 125 gives
    // quotient 12 and remainder 5; doubled it equals 10, a tie, so HalfEven keeps 12 and HalfUp
    // gives 13.
    rem <<= 1;
    half_cmp = rem.compare(p);
  }
  bool up = false;
  switch (r) {
    case Rounding::HalfEven: up = half_cmp > 0 || (half_cmp == 0 && bit_test(q, 0)); break;
    case Rounding::HalfUp: up = half_cmp >= 0; break;
    case Rounding::HalfDown: up = half_cmp > 0; break;
    case Rounding::Down: up = false; break;
    case Rounding::Up: up = inexact; break;
    // The coefficient is a magnitude, so the directed modes need the sign: -1.2 to an integer
    // becomes -1 with Ceiling and -2 with Floor.
    case Rounding::Ceiling: up = inexact && !negative; break;
    case Rounding::Floor: up = inexact && negative; break;
  }
  if (up) ++q;
  c = std::move(q);
}

}  // namespace

struct Decimal::Impl {
  // The buffer is declared with another type than the object living in it, so std::launder is
  // needed to reach that object legally.
  static BigInt& coef(Decimal& d) { return *std::launder(reinterpret_cast<BigInt*>(d.coefficient_)); }
  static const BigInt& coef(const Decimal& d) {
    return *std::launder(reinterpret_cast<const BigInt*>(d.coefficient_));
  }

  // A value as given, no rounding; the exponent must already be in range.
  static Decimal raw(bool negative, BigInt c, long long exp) {
    Decimal d;
    coef(d) = std::move(c);
    d.exponent_ = static_cast<int>(exp);
    d.negative_ = negative;
    return d;
  }

  // Applies the context to a computed result: 28 digits, exponent limits.
  static Decimal finish(bool negative, BigInt c, long long exp) {
    // A zero has no leading digit to judge, so its exponent is pulled into range instead of being
    // refused.
    if (c.is_zero()) return raw(negative, std::move(c), std::clamp(exp, kEtiny, kEmax));
    long long n = digit_count(c);
    if (n > kPrec) {
      drop_digits(c, n - kPrec, negative, Rounding::HalfEven);
      exp += n - kPrec;
      n = kPrec;
      // Twenty-eight nines rounded up give 10^28. Storing 10^27 with the exponent raised by one is
      // the same value in 28 digits, so n stays correct for the range check.
      if (c == pow10(kPrec)) {  // carried into a 29th digit
        c = pow10(kPrec - 1);
        exp += 1;
      }
    }
    // This is the exponent of the leading digit: 123 with exponent 2 is 1.23E+4, so 2 + 3 - 1 = 4.
    // Having at most 28 digits here, a result that passes also has an exponent no lower than
    // kEtiny. Results too small throw the same exception as those too large.
    const long long adjusted = exp + n - 1;
    if (adjusted > kEmax || adjusted < kEmin) throw ExponentOverflow("decimal exponent out of range");
    return raw(negative, std::move(c), exp);
  }

  // Same value at a new exponent, rounding if digits are dropped.
  static BigInt rescale(const Decimal& d, long long target, Rounding r) {
    BigInt c = coef(d);
    if (target <= d.exponent_) {
      c *= pow10(static_cast<unsigned long long>(d.exponent_ - target));
    } else {
      drop_digits(c, target - d.exponent_, d.negative_, r);
    }
    return c;
  }

  static long long adjusted(const Decimal& d) { return d.exponent_ + digit_count(coef(d)) - 1; }

  // Subtraction is addition with b's sign flipped. Signs are held apart from magnitudes, so the
  // end of the function chooses between adding and subtracting coefficients.
  static Decimal add(const Decimal& a, const Decimal& b, bool negate_b) {
    const bool an = a.negative_;
    const bool bn = negate_b ? !b.negative_ : b.negative_;
    const BigInt& ac = coef(a);
    const BigInt& bc = coef(b);
    long long exp = std::min(a.exponent_, b.exponent_);

    // A sum of two zeros is negative only when both are, after any flip of b.
    if (ac.is_zero() && bc.is_zero()) return finish(an && bn, BigInt(0), exp);
    if (ac.is_zero() || bc.is_zero()) {
      // x + 0 keeps the smaller exponent, but no further than the precision needs.
      const Decimal& x = ac.is_zero() ? b : a;
      const bool xn = ac.is_zero() ? bn : an;
      // 5 + 0.00 gives 5.00. The lower bound stops a zero with a very small exponent from forcing
      // a giant coefficient that finish() would cut down again.
      exp = std::max<long long>(exp, x.exponent_ - kPrec - 1);
      return finish(xn, rescale(x, exp, Rounding::HalfEven), exp);
    }

    // Align exponents; an operand far below the other's precision only
    // matters as a sticky digit, so it shrinks to one.
    BigInt hi_c = ac, lo_c = bc;
    long long hi_e = a.exponent_, lo_e = b.exponent_;
    bool hi_n = an, lo_n = bn;
    if (hi_e < lo_e) {
      std::swap(hi_c, lo_c);
      std::swap(hi_e, lo_e);
      std::swap(hi_n, lo_n);
    }
    const long long hi_len = digit_count(hi_c);
    const long long lo_len = digit_count(lo_c);
    // Lies below the digits that can survive rounding. For hi = 1 it is -29, so adding 5E-40
    // becomes adding 1E-29: still nonzero, which is what breaks a tie, but cheap to align.
    const long long floor_e = hi_e + std::min<long long>(-1, hi_len - kPrec - 2);
    if (lo_len + lo_e - 1 < floor_e) {
      lo_c = 1;
      lo_e = floor_e;
    }
    // The gap is now bounded by the digit counts of the operands, even if their original exponents
    // were far apart.
    hi_c *= pow10(static_cast<unsigned long long>(hi_e - lo_e));

    if (hi_n == lo_n) return finish(hi_n, hi_c + lo_c, lo_e);
    const int cmp = hi_c.compare(lo_c);
    // Exact cancellation gives a positive zero that keeps the smaller exponent: 1.10 - 1.1 is
    // 0.00.
    if (cmp == 0) return finish(false, BigInt(0), exp);
    if (cmp > 0) return finish(hi_n, hi_c - lo_c, lo_e);
    return finish(lo_n, lo_c - hi_c, lo_e);
  }

  // Expects nonzero operands, since a zero has no meaningful leading position. 1.20 and 1.2 both
  // lead at position 0, so 12 is scaled to 120 and the coefficients match.
  static int compare_magnitude(const Decimal& a, const Decimal& b) {
    const long long aa = adjusted(a), ab = adjusted(b);
    if (aa != ab) return aa < ab ? -1 : 1;
    // Same leading position: the exponent gap is bounded by the digit counts.
    if (a.exponent_ > b.exponent_) {
      return BigInt(coef(a) * pow10(static_cast<unsigned long long>(a.exponent_ - b.exponent_)))
          .compare(coef(b));
    }
    if (b.exponent_ > a.exponent_) {
      return coef(a).compare(coef(b) * pow10(static_cast<unsigned long long>(b.exponent_ - a.exponent_)));
    }
    return coef(a).compare(coef(b));
  }

  // Signs decide first, and zeros are equal whatever their exponent or stored sign. For two
  // negatives the magnitude order is reversed.
  static int compare(const Decimal& a, const Decimal& b) {
    const int sa = a.sign(), sb = b.sign();
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    const int m = compare_magnitude(a, b);
    return sa > 0 ? m : -m;
  }

  // Digits of the value rounded to `places` decimals, without sign: "122912".
  static std::string fixed_digits(const Decimal& d, int places, Rounding r) {
    if (places < 0) throw InvalidOperation("negative number of decimal places");
    std::string s = rescale(d, -static_cast<long long>(places), r).str();
    // Pads so that at least one digit stays before the point: 0.05 at two places gives "5", which
    // becomes "005" and later reads 0.05.
    if (static_cast<long long>(s.size()) <= places) s.insert(0, places + 1 - s.size(), '0');
    return s;
  }
};

Decimal::Decimal() noexcept { new (coefficient_) BigInt(); }
Decimal::Decimal(const Decimal& other)
    : exponent_(other.exponent_), negative_(other.negative_) {
  new (coefficient_) BigInt(Impl::coef(other));
}
Decimal::Decimal(Decimal&& other) noexcept
    : exponent_(other.exponent_), negative_(other.negative_) {
  // The moved-from coefficient is still a live object, so the source can be destroyed or assigned
  // to as usual.
  new (coefficient_) BigInt(std::move(Impl::coef(other)));
}
Decimal& Decimal::operator=(const Decimal& other) {
  Impl::coef(*this) = Impl::coef(other);
  exponent_ = other.exponent_;
  negative_ = other.negative_;
  return *this;
}
Decimal& Decimal::operator=(Decimal&& other) noexcept {
  Impl::coef(*this) = std::move(Impl::coef(other));
  exponent_ = other.exponent_;
  negative_ = other.negative_;
  return *this;
}
// The compiler sees a plain buffer and would not destroy the big integer in it, which may own heap
// memory.
Decimal::~Decimal() { Impl::coef(*this).~BigInt(); }

// Creates the coefficient, so it must run once per object, before anything reads it. Negation
// happens on the big integer because the smallest long long has no positive counterpart in its own
// type.
void Decimal::init_signed(long long v) {
  new (coefficient_) BigInt(v);
  negative_ = v < 0;
  if (negative_) Impl::coef(*this) = -Impl::coef(*this);
}
void Decimal::init_unsigned(unsigned long long v) { new (coefficient_) BigInt(v); }

// Accepts an optional sign, digits with an optional point, and an optional exponent, with nothing
// before or after. "-12.50e3" collects the digits 1250, then the exponent 3 less two fraction
// digits gives 1, so the value is -1250E+1. Both ".5" and "5." pass, a lone point does not.
// Nothing is rounded, so a parsed value may hold more digits than the precision.
std::optional<Decimal> Decimal::parse(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t int_begin = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  std::string digits(t.substr(int_begin, i - int_begin));
  std::size_t frac_len = 0;
  if (i < t.size() && t[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    frac_len = i - frac_begin;
    digits.append(t.substr(frac_begin, frac_len));
  }
  if (digits.empty()) return std::nullopt;
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    const std::size_t exp_begin = i;
    while (i < t.size() && is_digit(t[i])) {
      // Past any sane exponent already: stop growing, refused below.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exp = -exp;
  }
  if (i != t.size()) return std::nullopt;
  // The exponent limit is applied after this correction, so a long fraction counts toward it too.
  exp -= static_cast<long long>(frac_len);
  if (exp > kMaxParseExponent || exp < -kMaxParseExponent) return std::nullopt;

  // Leading zeros would make boost read the digits as octal.
  const std::size_t first = digits.find_first_not_of('0');
  // Text made up of zeros has no first nonzero digit. It keeps its exponent, so "0.00" still
  // prints with two decimals.
  BigInt c = first == std::string::npos ? BigInt(0) : BigInt(digits.c_str() + first);
  return Impl::raw(negative, std::move(c), exp);
}

// Rewrites text with a decimal comma and grouping points into the syntax of parse(). "1.229,12"
// becomes "1229.12". A single point without a comma is ambiguous, and whole decides it: "1.229" is
// 1229 when whole is true and 1.229 otherwise.
std::optional<Decimal> Decimal::parse_form(std::string_view t, bool whole) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  std::string sign;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    sign = t.front();
    t.remove_prefix(1);
  }

  // "1.229.000" -> "1229000", or nothing unless the groups are 1-3 digits
  // (no leading zero) and then threes.
  auto ungroup = [](std::string_view s) -> std::optional<std::string> {
    std::string out;
    std::size_t group = 0;
    bool first = true;
    // Runs one step past the end so that the last group is checked like the others: "12.34" fails
    // because its final group has two digits.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '.') {
        if (first ? (group < 1 || group > 3) : group != 3) return std::nullopt;
        first = false;
        group = 0;
      } else if (s[i] >= '0' && s[i] <= '9') {
        out.push_back(s[i]);
        ++group;
      } else {
        return std::nullopt;
      }
    }
    // Refuses "0.123" as a grouped number, while a single "0" passes.
    if (out.size() > 1 && out.front() == '0') return std::nullopt;
    return out;
  };

  std::string plain;
  if (const std::size_t comma = t.find(','); comma != std::string_view::npos) {
    std::string_view left = t.substr(0, comma), right = t.substr(comma + 1);
    // "1,229.12" and "1,2,3" are refused rather than misread.
    if (right.find_first_of(".,") != std::string_view::npos) return std::nullopt;
    std::string int_part(left);
    if (left.find('.') != std::string_view::npos) {
      auto u = ungroup(left);
      if (!u) return std::nullopt;
      int_part = *u;
    }
    plain = sign + int_part + "." + std::string(right);
  } else if (const auto dots = std::count(t.begin(), t.end(), '.'); dots > 1 || (whole && dots == 1)) {
    auto u = ungroup(t);
    if (!u) return std::nullopt;
    plain = sign + *u;
  } else {
    plain = sign + std::string(t);
  }
  // A second sign ("--5") or a lone point leaves parse() nothing to read.
  return parse(plain);
}

Decimal operator+(const Decimal& a, const Decimal& b) { return Decimal::Impl::add(a, b, false); }
Decimal operator-(const Decimal& a, const Decimal& b) { return Decimal::Impl::add(a, b, true); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  using I = Decimal::Impl;
  const bool negative = a.negative_ != b.negative_;
  // Widened before adding, so the sum of two exponents cannot overflow int. For 1.5 * 0.02 the
  // coefficient is 30 and the exponent -3, giving 0.030.
  const long long exp = static_cast<long long>(a.exponent_) + b.exponent_;
  if (a.is_zero() || b.is_zero()) return I::finish(negative, BigInt(0), exp);
  return I::finish(negative, I::coef(a) * I::coef(b), exp);
}

// Scales one operand so that the integer quotient has 29 or 30 digits, then lets finish() round
// it. For 1 / 8 the shift is 29 and the quotient 125 followed by 26 zeros; being exact, it is
// stripped back to 125 with exponent -3.
Decimal operator/(const Decimal& a, const Decimal& b) {
  using I = Decimal::Impl;
  if (b.is_zero()) throw DivisionByZero("decimal division by zero");
  const bool negative = a.negative_ != b.negative_;
  const long long ideal = static_cast<long long>(a.exponent_) - b.exponent_;
  if (a.is_zero()) return I::finish(negative, BigInt(0), ideal);

  const BigInt& ac = I::coef(a);
  const BigInt& bc = I::coef(b);
  // One digit beyond the precision, so that the final rounding sees a guard.
  const long long shift = digit_count(bc) - digit_count(ac) + kPrec + 1;
  long long exp = ideal - shift;
  BigInt q, rem;
  // The shift turns negative when a has far more digits than b, as parsed values can; the divisor
  // is then scaled instead.
  if (shift >= 0) {
    boost::multiprecision::divide_qr(BigInt(ac * pow10(static_cast<unsigned long long>(shift))), bc, q, rem);
  } else {
    boost::multiprecision::divide_qr(ac, BigInt(bc * pow10(static_cast<unsigned long long>(-shift))), q, rem);
  }
  // A quotient ending in 5 with something left over lies above the tie it appears to be, so ...45
  // becomes ...46 and finish() rounds it up. Exact quotients lose zeros only up to the ideal
  // exponent, so 100 / 1 stays 100.
  if (!rem.is_zero()) {
    // Inexact: make the last digit nonzero so a tie can't be mistaken.
    if (static_cast<unsigned>(q % 5) == 0) ++q;
  } else {
    // Exact: come back toward the ideal exponent.
    while (exp < ideal && static_cast<unsigned>(q % 10) == 0) {
      q /= 10;
      ++exp;
    }
  }
  return I::finish(negative, std::move(q), exp);
}

Decimal Decimal::operator-() const {
  // Negating a zero gives a positive zero, whatever sign it had.
  if (is_zero()) return Impl::finish(false, BigInt(0), exponent_);
  return Impl::finish(!negative_, Impl::coef(*this), exponent_);
}

// Passes through finish(), so a value parsed with more than 28 digits comes out rounded, as it
// does with unary minus.
Decimal Decimal::abs() const { return Impl::finish(false, Impl::coef(*this), exponent_); }

bool operator==(const Decimal& a, const Decimal& b) { return Decimal::Impl::compare(a, b) == 0; }

// Weak rather than strong, because 1.0 and 1.00 are equivalent yet print differently.
std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int c = Decimal::Impl::compare(a, b);
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// Rounds to a fixed exponent and throws, rather than losing precision, when the result needs more
// than 28 digits. 2.345 to exponent -2 is a tie: HalfEven gives 2.34 and HalfUp 2.35. The sign is
// kept even when the result is zero.
Decimal Decimal::quantize(int exponent, Rounding rounding) const {
  if (exponent > kEmax || exponent < kEtiny) throw InvalidOperation("quantize exponent out of range");
  if (is_zero()) return Impl::raw(negative_, BigInt(0), exponent);
  // Checked before rescaling so that 1E+999999 to cents doesn't build a huge number.
  if (Impl::adjusted(*this) - exponent + 1 > kPrec) throw InvalidOperation("quantize result has too many digits");
  BigInt c = Impl::rescale(*this, exponent, rounding);
  // Rounding can carry into one more digit, as when 28 nines round up, which the estimate above
  // cannot foresee.
  if (digit_count(c) > kPrec) throw InvalidOperation("quantize result has too many digits");
  return Impl::raw(negative_, std::move(c), exponent);
}

Decimal Decimal::quantize(const Decimal& like, Rounding rounding) const {
  return quantize(like.exponent_, rounding);
}

bool Decimal::is_zero() const { return Impl::coef(*this).is_zero(); }
// Reports 0 for a negative zero, whereas is_signed() returns the stored flag and is true for it.
int Decimal::sign() const { return is_zero() ? 0 : negative_ ? -1 : 1; }
bool Decimal::is_signed() const { return negative_; }

std::string Decimal::to_string() const {
  const std::string digits = Impl::coef(*this).str();
  const long long len = static_cast<long long>(digits.size());
  const long long left = exponent_ + len;  // digits before the point
  // Chooses plain or scientific form by where the point falls. 5E-3 has left = -2 and prints
  // 0.005; 5E-7 has left = -6 and stays 5E-7. A positive exponent also goes scientific, so 12 with
  // exponent 3 prints 1.2E+4 and its precision remains visible.
  const long long dot = (exponent_ <= 0 && left > -6) ? left : 1;
  std::string out = negative_ ? "-" : "";
  if (dot <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dot), '0');
    out += digits;
  } else if (dot >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(dot - len), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dot));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dot));
  }
  if (left != dot) {
    const long long e = left - dot;
    out += e < 0 ? "E-" : "E+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

std::string Decimal::to_fixed(int places, Rounding rounding) const {
  std::string s = Impl::fixed_digits(*this, places, rounding);
  if (places > 0) s.insert(s.size() - static_cast<std::size_t>(places), 1, '.');
  // The sign follows the stored flag, so -0.001 at two places prints -0.00.
  if (negative_) s.insert(0, 1, '-');
  return s;
}

std::string Decimal::to_italian(int places, Rounding rounding) const {
  const std::string s = Impl::fixed_digits(*this, places, rounding);
  const std::size_t int_len = s.size() - static_cast<std::size_t>(places);
  std::string out;
  // Here the minus is dropped once rounding leaves nothing but zeros, so -0.001 at two places
  // prints 0,00.
  if (negative_ && s.find_first_not_of('0') != std::string::npos) out += '-';
  for (std::size_t i = 0; i < int_len; ++i) {
    // Counts from the right end of the integer part: with four digits the point falls before the
    // second, turning 1229.12 into 1.229,12.
    if (i > 0 && (int_len - i) % 3 == 0) out += '.';
    out += s[i];
  }
  if (places > 0) {
    out += ',';
    out.append(s, int_len);
  }
  return out;
}

double Decimal::to_double() const {
  const std::string s = to_string();
  // The sign is skipped and put back at the end, which also covers the infinity and zero chosen
  // below and keeps a negative zero negative.
  const char* first = s.data() + (negative_ ? 1 : 0);
  double v = 0;
  const auto res = std::from_chars(first, s.data() + s.size(), v);
  // from_chars leaves v untouched when out of range, so the leading digit's exponent tells
  // overflow from underflow.
  if (res.ec == std::errc::result_out_of_range) {
    v = Impl::adjusted(*this) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative_ ? -v : v;
}

std::size_t Decimal::hash() const {
  // Zeros compare equal whatever their sign or exponent, so they share one hash. Returning early
  // is also required because the loops below would never end on a zero coefficient.
  if (is_zero()) return 0x5bd1e995u;
  // Hash the normalized form so that 1.0 and 1.00 collide.
  BigInt c = Impl::coef(*this);
  long long exp = exponent_;
  const BigInt& big_step = pow10(18);
  // Strips zeros 18 at a time first, so that long runs need few big divisions. Both 100E-2 and
  // 10E-1 end as 1 with exponent 0, and equal values then have identical limbs to mix.
  while (c % big_step == 0) {
    c /= big_step;
    exp += 18;
  }
  while (static_cast<unsigned>(c % 10) == 0) {
    c /= 10;
    ++exp;
  }
  std::size_t h = std::hash<long long>{}(exp) ^ (negative_ ? 0x9e3779b97f4a7c15ull : 0);
  const auto& be = c.backend();
  for (std::size_t i = 0; i < be.size(); ++i) {
    h ^= std::hash<unsigned long long>{}(be.limbs()[i]) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

std::ostream& operator<<(std::ostream& os, const Decimal& d) { return os << d.to_string(); }

}  // namespace platform::money
