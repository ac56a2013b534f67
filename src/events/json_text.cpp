#include "events/json_text.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/text.h"

namespace korvel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes one UTF-16 code unit. Only the low 16 bits of `unit` reach the output, so a code point
// above 0xFFFF has to be split into two units by the caller first.
void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  // Shifts of 12, 8, 4 and 0 take the four hex digits from high to low: 0x20AC gives 2, 0, a, c.
  // The count is fixed because JSON wants exactly four digits, so 0x1B keeps its leading zeros as
  // 001b. The shift must be a signed type, since it ends the loop by going below zero.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(unit >> shift) & 0xF];
}

// Writes one code point in the form JSON allows for it. The characters with a short escape return
// from the switch; the rest fall through to range tests that run upwards, each relying on the ones
// before it having taken the smaller values.
void append_code_point(std::string& out, char32_t c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    // A bare quote would end the JSON string early and a bare backslash would start an escape, so
    // these two printable characters need escaping just as the control characters do. The slash
    // needs none and is written as it is.
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c < 0x20) {
    append_u_escape(out, static_cast<unsigned>(c));
  } else if (c < 0x80) {
    // Covers 0x20 to 0x7F apart from the quote and the backslash, which have already returned. DEL
    // (0x7F) is also written raw, which JSON permits. The cast loses nothing because the value is
    // below 0x80.
    out += static_cast<char>(c);
  } else if (c <= 0xFFFF) {
    // From 0x80 to 0xFFFF a single unit is enough. Escaping these instead of copying their UTF-8
    // bytes is what keeps the output ASCII.
    append_u_escape(out, static_cast<unsigned>(c));
  } else {
    const unsigned v = static_cast<unsigned>(c) - 0x10000;
    // The high half has to come before the low one, because a JSON reader joins them only in that
    // order.
    append_u_escape(out, 0xD800 + (v >> 10));
    append_u_escape(out, 0xDC00 + (v & 0x3FF));
  }
}

}  // namespace

// Adds to whatever `out` already holds, quotes included; empty text gives just the two quotes.
// `text` must not point into `out`, because growing the string may move its buffer and leave the
// view dangling.
void append_json_quoted(std::string& out, std::string_view text) {
  // Room for the two quotes and one byte per input byte, which is exact for plain ASCII. Escapes
  // take more, and the string then grows by itself: a letter and a line feed reserve 4 bytes but
  // write 5.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Plain char may be signed, in which case a byte such as 0xC3 would be negative and pass the
    // test below as ASCII. The cast keeps it at 195.
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {  // fast path for ASCII
      // In UTF-8 a byte below 0x80 is a whole code point, so it needs no decoding and `pos` moves
      // by exactly one. It still goes through append_code_point because it may be a quote, a
      // backslash or a control character.
      append_code_point(out, c);
      ++pos;
      continue;
    }
    // The loop does not move `pos` itself on this branch, so it depends on utf8_next to advance
    // it, also when no value comes back; otherwise the loop would not end.
    const std::optional<char32_t> cp = utf8_next(text, pos);
    append_code_point(out, cp.value_or(U'\uFFFD'));
  }
  out += '"';
}

// Starts from an empty string, so the result is one complete token with its quotes, not a piece to
// be wrapped in quotes again.
std::string json_quote(std::string_view text) {
  std::string out;
  append_json_quoted(out, text);
  return out;
}

// Writes a double in positional notation, whatever its size: 0.5 gives 0.5, 3 gives 3.0, 1e16
// gives 10000000000000000. Very large or very small values therefore give long runs of zeros, up
// to some three hundred characters.
void append_json_number(std::string& out, double x) {
  // JSON has no token for NaN or the infinities, so they become null. The check must come first:
  // the splitting below counts on an 'e' in the text, and std::to_chars writes none for these
  // values.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form ("-1.25e+20"), laid out
  // again in plain positional notation.
  std::array<char, 64> buf{};
  // Without a precision argument this gives the fewest digits that still read back as the same
  // double. The longest such text is 24 characters (a sign, 17 digits, a point and an exponent
  // like e-308), so it fits in the buffer and res.ec is not looked at.
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  // std::to_chars writes no terminating null, so the length has to come from res.ptr. The mantissa
  // and exponent views below point into `buf` as well; nothing is copied until `digits` is built.
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  // For a finite value the scientific form has exactly one 'e'. It splits "-1.25e+20" into the
  // mantissa "-1.25" and the exponent "+20".
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars accepts a leading minus but not a plus. Left in place, the plus would make the
  // parse fail and `exponent` would stay 0, so 1.25e+20 would come out as 1.25.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The sign is written at once and dropped, so the digit counts below deal with the magnitude
  // alone. Negative zero keeps its sign and ends up as -0.0.
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  // Leaves only the significant digits, "1.25" becoming "125". Scientific form has one digit
  // before its point, which is why the position of the new point is the exponent plus one.
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Count of digits before the decimal point.
  const long point = 1L + exponent;
  // Kept signed like `point`, which is negative for small values; comparing it with an unsigned
  // size would go wrong. For 1.25e+20 `point` is 21 and n is 3.
  const long n = static_cast<long>(digits.size());
  // The magnitude is below 1, so the digits start after the point with -point zeros before them.
  // 0.00125 is 1.25e-03: `point` is -2, giving "0.", "00" and "125". For 0.5 `point` is 0 and no
  // zeros are added. Zero itself has exponent 0, so its `point` is 1 and it takes the next branch.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // The digits end at or before the decimal point, so the value is whole and is filled up with
    // zeros. 1500 is 1.5e+03: `point` is 4 and n is 2, so two zeros follow "15".
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    // Whole values below 1e16 get ".0", which marks them as floating point: 1500 becomes 1500.0.
    // From 1e16 on the bare digits stand alone. std::fabs gives negative values the same limit.
    if (std::fabs(x) < 1e16) out += ".0";
  } else {
    // Here `point` lies strictly between 0 and n, so there is at least one digit on each side of
    // the decimal point. 123.45 is 1.2345e+02: `point` is 3, which splits "12345" into "123" and
    // "45".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

// Gives the same text as append_json_number in a string of its own, so a value that is not finite
// comes back as "null" rather than as an empty string.
std::string format_json_number(double x) {
  std::string out;
  append_json_number(out, x);
  return out;
}

}  // namespace korvel
