/*
 * Turns a double into text in two stages. to_chars writes the shortest scientific form, which is
 * split into sign, digits and the place of the point; the layout functions then set a point or an
 * exponent around those digits without rounding again.
 */
#include "core/float_digits.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korvel {

DecimalDigits shortest_decimal_digits(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  DecimalDigits d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before its point and 0.DIGITS has none, hence the one added:
  // 1.5e-07 gives digits "15" and point -6.
  d.point = exponent + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

std::string plain_decimal_text(const DecimalDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int len = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    // 0.00025 has digits "25" and point -3, so three zeros go in between.
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= len) {
    out += d.digits;
    // 30 has digits "3" and point 2: one zero fills the units, then ".0" follows.
    out.append(static_cast<std::size_t>(d.point - len), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

std::string shortest_number_text(double value, const ExponentRule& rule) {
  const DecimalDigits d = shortest_decimal_digits(value);
  const int exponent = d.point - 1;
  if (exponent >= rule.min_plain && exponent <= rule.max_plain) return plain_decimal_text(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits.front();
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  if (exponent >= 0 && rule.plus_sign) out += '+';
  out += std::to_string(exponent);
  return out;
}

std::string plain_decimal_text(double value) {
  // Values that are not finite are answered first, as to_chars writes them as words, with no
  // digits or exponent to split.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return plain_decimal_text(shortest_decimal_digits(value));
}

}  // namespace korvel
