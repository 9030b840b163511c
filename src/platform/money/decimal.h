#pragma once
// Exact decimal numbers for amounts of money.
//
// A value is sign * coefficient * 10^exponent with an arbitrary-size integer
// coefficient. Arithmetic follows the General Decimal Arithmetic with the
// context Python's `decimal` uses by default: 28 significant digits,
// ROUND_HALF_EVEN. Results match Python's `str(Decimal)` digit for digit, so
// amounts keep their scale ("0.10" * 3 == "0.30").
//
// NaN and infinities are not represented: every operation that would produce
// one throws a DecimalError instead.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::money {

class DecimalError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// x / 0, including 0 / 0.
class DivisionByZero : public DecimalError {
public:
  using DecimalError::DecimalError;
};

// A result that cannot be represented: quantize needing more than 28 digits,
// a target exponent out of range, a bad argument.
class InvalidOperation : public DecimalError {
public:
  using DecimalError::DecimalError;
};

// A result whose adjusted exponent leaves [-999999, 999999].
class ExponentOverflow : public DecimalError {
public:
  using DecimalError::DecimalError;
};

enum class Rounding {
  HalfEven,  // ties to even digit (banker's rounding); the default everywhere
  HalfUp,    // ties away from zero
  HalfDown,  // ties toward zero
  Down,      // toward zero (truncate)
  Up,        // away from zero
  Ceiling,   // toward +infinity
  Floor,     // toward -infinity
};

class Decimal {
public:
  static constexpr int kPrecision = 28;
  static constexpr int kMaxExponent = 999999;     // on the adjusted exponent
  static constexpr int kMaxParseExponent = 10000;  // on the stored exponent

  Decimal() noexcept;  // 0

  // Any integer, exactly. Floating point is refused on purpose: 0.1 is not
  // a decimal amount.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Decimal(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      init_signed(static_cast<long long>(v));
    } else {
      init_unsigned(static_cast<unsigned long long>(v));
    }
  }
  template <std::floating_point T>
  Decimal(T) = delete;

  Decimal(const Decimal& other);
  Decimal(Decimal&& other) noexcept;
  Decimal& operator=(const Decimal& other);
  Decimal& operator=(Decimal&& other) noexcept;
  ~Decimal();

  // Strict: [+-]digits[.digits][(e|E)[+-]digits], or [+-].digits[...]; no
  // blanks, no underscores, no NaN/Infinity. The value is kept exactly (not
  // rounded to 28 digits). Stored exponents beyond +-10000 are refused.
  static std::optional<Decimal> parse(std::string_view text);

  // Lenient reader for numbers typed into forms, the Italian way. Blanks
  // around are ignored. With a comma, the comma is the decimal separator and
  // any dots before it group thousands ("1.229,12", "1229,12", "-0,5").
  // Without a comma, several dots group thousands ("1.234.567"), while a
  // single dot is the decimal point ("1229.12", "10.555", "1.500" is one and
  // a half). Groups must be 1-3 digits and then threes; misplaced ones, and
  // a dot after the comma, are refused rather than misread. An exponent is
  // read as the strict parser reads it ("1e3", "1,5E-2").
  // `whole`: a field of whole units, where a single dot before three digits
  // can only group thousands ("25.000" is 25000); a comma still brings
  // decimals, which the caller may refuse.
  static std::optional<Decimal> parse_form(std::string_view text, bool whole = false);

  // Arithmetic, each rounded to 28 significant digits, half-even.
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend Decimal operator/(const Decimal& a, const Decimal& b);  // throws DivisionByZero
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }
  Decimal& operator/=(const Decimal& b) { return *this = *this / b; }
  // As Python: -0 becomes 0, and the result is rounded to 28 digits.
  Decimal operator-() const;
  Decimal abs() const;

  // Numeric comparison: 1.0 == 1.00, -0 == 0.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b);

  // Rounds to the given exponent: quantize(-2) gives two decimal places.
  // Throws InvalidOperation if the result needs more than 28 digits.
  Decimal quantize(int exponent, Rounding rounding = Rounding::HalfEven) const;
  // Python style: the exponent is taken from `like` (e.g. Decimal "0.01").
  Decimal quantize(const Decimal& like, Rounding rounding = Rounding::HalfEven) const;

  bool is_zero() const;
  int sign() const;         // -1, 0, 1 (0 for negative zero too)
  bool is_signed() const;   // sign bit, true for -0
  int exponent() const { return exponent_; }

  // Exactly Python's str(): "12.50", "-0", "1E+3", "1E-7".
  std::string to_string() const;
  // Plain digits with `places` decimals (>= 0), like Python's format(x, ".Nf"):
  // "1229.12", "-0.00".
  std::string to_fixed(int places, Rounding rounding = Rounding::HalfEven) const;
  // "1.229,12": dots for thousands, comma for decimals, minus in front. A
  // value that shows as zero has no minus.
  std::string to_italian(int places = 2, Rounding rounding = Rounding::HalfEven) const;
  // Nearest double; for display and charts only, never for sums.
  double to_double() const;

  // Equal values (1.0 and 1.00) hash equal.
  std::size_t hash() const;

private:
  struct Impl;
  friend struct Impl;
  void init_signed(long long v);
  void init_unsigned(unsigned long long v);

  // The coefficient is a boost cpp_int living in this buffer, so that users of
  // this header don't compile boost.multiprecision.
  alignas(16) unsigned char coefficient_[32];
  int exponent_ = 0;
  bool negative_ = false;
};

std::ostream& operator<<(std::ostream& os, const Decimal& d);

}  // namespace platform::money

template <>
struct std::hash<platform::money::Decimal> {
  std::size_t operator()(const platform::money::Decimal& d) const { return d.hash(); }
};
