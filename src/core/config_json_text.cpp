#include "core/config_json_text.h"

#include <fmt/format.h>

#include "core/float_digits.h"

namespace korvel {

std::string config_json_number_text(double value) {
  return shortest_number_text(value, ExponentRule{.min_plain = -5, .max_plain = 20, .plus_sign = false});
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
