/*
 * Reads rate texts into bytes per second and writes rates as short labels. parse_rate moves a
 * single position through the trimmed text: number, multiplier, "i", unit, per-second suffix.
 * Everything after the number is optional; each step moves past what it recognises, and anything
 * left at the end makes the text invalid.
 */
#include "core/rate.h"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace korvel {

namespace {

// Compared with the whole lower-cased text, so "OFF" matches but "off/s" does not.
constexpr std::array<std::string_view, 6> kOffWords = {"0", "off", "none", "false", "disable",
                                                       "disabled"};

struct Unit {
  std::string_view text;
  bool bits;
};
// Tried in order; the first the text begins with wins.
constexpr std::array<Unit, 6> kUnits = {{{"bytes", false},
                                         {"byte", false},
                                         {"bits", true},
                                         {"bit", true},
                                         {"B", false},
                                         {"b", true}}};
// "/sec" must come before "/s", or "/s" would match first and leave "ec" behind as an error.
constexpr std::array<std::string_view, 3> kPerSecond = {"ps", "/sec", "/s"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_rate_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

void skip_space(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && is_rate_space(s[pos])) ++pos;
}

// 0.0 means "not a multiplier"; parse_rate tests for it before it moves past the letter.
double multiplier_of(char c) {
  switch (c) {
    case 'K': case 'k': return 1024.0;
    case 'M': case 'm': return 1048576.0;
    case 'G': case 'g': return 1073741824.0;
    case 'T': case 't': return 1099511627776.0;
    default: return 0.0;
  }
}

// Converts plain decimal digits ("12" or "1.5") to the nearest double.
double decimal_value(std::string_view digits) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                   std::chars_format::fixed);
  (void)ptr;
  // from_chars leaves value untouched when out of range, for numbers too large and too small
  // alike. A nonzero digit before the point tells them apart: a 1 with 400 zeros gives infinity,
  // while "0." with 400 zeros and a 1 gives 0.
  if (ec == std::errc::result_out_of_range) {
    std::string_view whole = digits.substr(0, digits.find('.'));
    bool big = whole.find_first_not_of('0') != std::string_view::npos;
    return big ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

bool consume(std::string_view s, std::size_t& pos, std::string_view word) {
  if (s.substr(pos).starts_with(word)) {
    pos += word.size();
    return true;
  }
  return false;
}

}  // namespace

Result<ByteRate> parse_rate(std::string_view text) {
  const std::string_view s = trim_unicode(text);
  if (s.empty()) return Outcome::usage("Empty rate string");
  const std::string folded = ascii_lower(s);
  for (std::string_view word : kOffWords) {
    if (folded == word) return 0.0;
  }
  auto unparseable = [&] {
    return Outcome::usage("Unparseable rate specification: '" + std::string(text) + "'");
  };

  std::size_t pos = 0;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  // At least one digit must come first, so "-1" and ".5" are refused; "5." fails below for want of
  // a fraction digit.
  if (pos == 0) return unparseable();
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t frac = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == frac) return unparseable();
  }
  const double number = decimal_value(s.substr(0, pos));

  skip_space(s, pos);
  double factor = 1.0;
  // "10 KiB/s" takes 1024 from "K", skips "i", reads "B" as bytes and "/s" as the suffix, giving
  // 10240. No space is skipped between multiplier and unit, so "4 M B" is refused.
  if (pos < s.size() && multiplier_of(s[pos]) != 0.0) factor = multiplier_of(s[pos++]);
  if (pos < s.size() && s[pos] == 'i') ++pos;
  bool bits = false;
  // Units are matched against the original case, since "MB" means bytes and "Mb" bits. Longer
  // words come first, or "byte" would leave the "s" of "bytes" unread.
  for (const Unit& unit : kUnits) {
    if (consume(s, pos, unit.text)) {
      bits = unit.bits;
      break;
    }
  }
  skip_space(s, pos);
  for (std::string_view suffix : kPerSecond) {
    if (consume(s, pos, suffix)) break;
  }
  skip_space(s, pos);
  if (pos != s.size()) return unparseable();

  if (number == 0.0) return 0.0;
  // "8 Mbit/s" gives 8 * 1048576 * 0.125 = 1048576 bytes per second.
  return number * factor * (bits ? 0.125 : 1.0);
}

Result<ByteRate> parse_rate_str(std::string_view text) { return parse_rate(std::string(text)); }

// Steps are powers of 1024, as in parse_rate, and MB is the largest unit: 1073741824 shows as
// "1024.0 MB/s".
std::string format_rate(double bytes_per_second) {
  if (bytes_per_second >= 1048576.0) return fmt::format("{:.1f} MB/s", bytes_per_second / 1048576.0);
  if (bytes_per_second >= 1024.0) return fmt::format("{:.1f} KB/s", bytes_per_second / 1024.0);
  return fmt::format("{:.0f} B/s", bytes_per_second);
}

}  // namespace korvel
