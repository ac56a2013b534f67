/*
 * Produces the number and string texts of config.json. Numbers go to the digit formatter with the
 * exponent limits given here; strings are quoted by one appending routine, which the returning
 * form calls on a fresh buffer. UTF-8 is not checked here.
 */
#include "core/config_json_text.h"

#include "core/float_digits.h"

namespace korvel {

std::string config_json_number_text(double value) {
  return shortest_number_text(value, ExponentRule{.min_plain = -5, .max_plain = 20, .plus_sign = false});
}

namespace {

// The escape of a byte that cannot stand in a JSON string as itself.
void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  switch (c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '\b': out += 'b'; break;
    case '\t': out += 't'; break;
    case '\n': out += 'n'; break;
    case '\f': out += 'f'; break;
    case '\r': out += 'r'; break;
    default: out += "u00"; out += kHex[c >> 4]; out += kHex[c & 15]; break;
  }
}

}  // namespace

void append_plain_json_quote(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain_from = 0;  // bytes copied in runs, between escapes
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain_from, i - plain_from);
    append_escape(out, c);
    plain_from = i + 1;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out += '"';
}

std::string plain_json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_plain_json_quote(out, text);
  return out;
}

}  // namespace korvel
