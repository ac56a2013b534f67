// Shortest round-trip decimal digits of a double, and the plain decimal text
// built from them (no exponent, ".0" on whole numbers). The JSON writers of
// the program lay out the same digits in their own forms.
//
// Error conventions: nothing here fails; only plain_decimal_text(double)
// accepts values that are not finite.
#pragma once

#include <string>

namespace korvel {

// value = (negative ? -1 : 1) * 0.DIGITS * 10^point, digits without leading or
// trailing zeros (zero itself is the single digit "0" with point 1).
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// The fewest significant digits that read back as exactly `value` (finite).
DecimalDigits shortest_decimal_digits(double value);

// Plain decimal notation of the shortest digits: 30.0, -2.0, -0.25,
// 100000000000000000000000.0, 0.000001; "inf", "-inf" and "NaN" otherwise.
std::string plain_decimal_text(double value);

// Lays out digits in plain decimal notation (helper of the above).
std::string plain_decimal_text(const DecimalDigits& d);

// Where a JSON writer leaves plain notation: numbers whose first significant
// digit has a decimal exponent from min_plain to max_plain are plain, all
// others are written as the first digit, ".rest" when there is more, "e", a
// sign ("-" always, "+" only when plus_sign) and the exponent.
struct ExponentRule {
  int min_plain;
  int max_plain;
  bool plus_sign;
};

// The shortest digits of a finite value laid out by `rule`: with {-5, 15, true}
// 15.0, 0.00001, 1e+16, 1.5e-7.
std::string shortest_number_text(double value, const ExponentRule& rule);

}  // namespace korvel
