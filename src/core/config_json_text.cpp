#include "core/config_json_text.h"

#include <cmath>

#include <fmt/format.h>

#include "core/float_digits.h"

namespace korvel {

std::string config_json_number_text(double value) {
  const DecimalDigits d = shortest_decimal_digits(value);
  const double magnitude = std::fabs(value);
  if (magnitude < 1e21 && (magnitude == 0.0 || magnitude >= 1e-5)) return plain_decimal_text(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits.front();
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

std::string plain_json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvel
