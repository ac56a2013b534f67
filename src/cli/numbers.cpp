#include "cli/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/text.h"

namespace korvel {

namespace {

constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
constexpr std::string_view kIntDigit = "invalid digit found in string";
constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
constexpr std::string_view kIntTooSmall = "number too small to fit in target type";
constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
constexpr std::string_view kFloatInvalid = "invalid float literal";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < s.size() && is_digit(s[pos + n])) ++n;
  return n;
}

// Whether `body` (the text after an optional sign) is digits with an optional
// fraction and an optional exponent, with at least one mantissa digit.
bool is_decimal_body(std::string_view body) {
  std::size_t pos = 0;
  const std::size_t int_digits = count_digits(body, pos);
  pos += int_digits;
  std::size_t frac_digits = 0;
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    frac_digits = count_digits(body, pos);
    pos += frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
    const std::size_t exp_digits = count_digits(body, pos);
    if (exp_digits == 0) return false;
    pos += exp_digits;
  }
  return pos == body.size();
}

// Decimal magnitude of a valid body that failed to convert: positive when the
// value is too large for a double, negative or zero when it is too small.
std::int64_t decimal_magnitude(std::string_view body) {
  std::int64_t mag = 0;
  std::size_t pos = 0;
  const std::size_t int_digits = count_digits(body, 0);
  std::size_t lead = 0;
  while (lead < int_digits && body[lead] == '0') ++lead;
  pos = int_digits;
  if (lead < int_digits) {
    mag = static_cast<std::int64_t>(int_digits - lead);
  } else if (pos < body.size() && body[pos] == '.') {
    ++pos;
    std::size_t zeros = 0;
    while (pos + zeros < body.size() && body[pos + zeros] == '0') ++zeros;
    mag = -static_cast<std::int64_t>(zeros);
  }
  const std::size_t e = body.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exp = body.substr(e + 1);
    const bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    std::int64_t value = 0;
    for (char c : exp) {
      value = value * 10 + (c - '0');
      if (value > 1'000'000'000) break;  // far beyond any double exponent
    }
    mag += negative ? -value : value;
  }
  return mag;
}

}  // namespace

NumberParse<std::int64_t> parse_int64(std::string_view text) {
  if (text.empty()) return {std::nullopt, kIntEmpty};
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || count_digits(digits, 0) != digits.size()) return {std::nullopt, kIntDigit};
  // Accumulate negatively so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    const int d = c - '0';
    if (value < (kMin + d) / 10) return {std::nullopt, negative ? kIntTooSmall : kIntTooLarge};
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == kMin) return {std::nullopt, kIntTooLarge};
    value = -value;
  }
  return {value, {}};
}

NumberParse<double> parse_float64(std::string_view text) {
  if (text.empty()) return {std::nullopt, kFloatEmpty};
  bool negative = false;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return {sign * std::numeric_limits<double>::infinity(), {}};
  }
  if (iequals_ascii(body, "nan")) {
    return {std::copysign(std::numeric_limits<double>::quiet_NaN(), sign), {}};
  }
  if (!is_decimal_body(body)) return {std::nullopt, kFloatInvalid};

  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                         std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return {std::nullopt, kFloatInvalid};
  }
  return {sign * value, {}};
}

}  // namespace korvel
