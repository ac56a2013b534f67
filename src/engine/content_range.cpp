/*
 * Reads byte counts out of Content-Length and Content-Range values. The strict parsers trim the
 * value, require the "bytes " prefix and let one scanner cut the rest into views, which they then
 * convert and check; the lenient one finds its parts with a regex instead. All number conversion
 * goes through parse_content_length, so a count too large for 64 bits is refused on both paths.
 */
#include "engine/content_range.h"

#include <limits>

#include "core/regex.h"
#include "core/text.h"

namespace korvel {
namespace {

// The URL probe's lenient reading: the first "bytes a-b/total" (or
// "bytes */total") anywhere in the value, in any case.
constinit LazyRegex kContentRange(R"re((?i)bytes\s+(?:([0-9]+)-([0-9]+)|\*)/([0-9]+))re",
                                  "content-range regex must compile");

std::size_t digit_run(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_ascii_digit(s[n])) ++n;
  return n;
}

// The texts of a range answer's parts, as scanned from the start of a text:
// ("*" | digits "-" digits) "/" (digits | "*").
struct RangeText {
  std::string_view first;   // empty for "*"
  std::string_view last;    // empty for "*"
  std::string_view length;  // digits or "*"
  // Lets a caller that needs the whole text matched reject trailing characters by comparing it
  // with the text's size.
  std::size_t used = 0;     // bytes scanned
};

// For "0-99/200" a is 1 and b is 2, so i stops at the slash at index 4; the length takes 3 more
// digits and used ends at 8. The views point into s and live no longer than its text.
std::optional<RangeText> scan_range(std::string_view s) {
  RangeText r;
  std::size_t i = 0;
  if (s.starts_with('*')) {
    i = 1;
  } else {
    const std::size_t a = digit_run(s);
    if (a == 0 || a >= s.size() || s[a] != '-') return std::nullopt;
    const std::size_t b = digit_run(s.substr(a + 1));
    if (b == 0) return std::nullopt;
    r.first = s.substr(0, a);
    r.last = s.substr(a + 1, b);
    i = a + 1 + b;
  }
  if (i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  const std::size_t n = s.substr(i).starts_with('*') ? 1 : digit_run(s.substr(i));
  if (n == 0) return std::nullopt;
  r.length = s.substr(i, n);
  r.used = i + n;
  return r;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a next digit of 5 just fits, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  const std::string_view text = trim_ascii(value);
  if (!text.starts_with("bytes ")) return std::nullopt;
  const std::string_view spec = trim_ascii(text.substr(6));
  const auto r = scan_range(spec);
  // An empty first marks the "*" form, which states no range and is left to
  // parse_unsatisfied_range.
  if (!r || r->used != spec.size() || r->first.empty()) return std::nullopt;
  const auto first = parse_content_length(r->first);
  const auto last = parse_content_length(r->last);
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange out{*first, *last, std::nullopt};
  if (r->length != "*") {
    out.length = parse_content_length(r->length);
    // Positions count from 0 and last is inclusive, so "0-99" needs a length of at least 100.
    if (!out.length || *last >= *out.length) return std::nullopt;
  }
  return out;
}

std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value) {
  const std::string_view text = trim_ascii(value);
  if (!text.starts_with("bytes ")) return std::nullopt;
  const std::string_view spec = trim_ascii(text.substr(6));
  const auto r = scan_range(spec);
  if (!r || r->used != spec.size() || !r->first.empty() || r->length == "*") return std::nullopt;
  return parse_content_length(r->length);
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  const auto m = kContentRange->search(value);
  if (!m || !m->group(3)) return std::nullopt;
  const auto total = parse_content_length(*m->group(3));
  // Group 1 is unset for "*", where there is no range to check against the total.
  if (!total || !m->group(1)) return total;
  const auto first = parse_content_length(*m->group(1));
  const auto last = parse_content_length(*m->group(2));
  // A contradictory leftmost match ends the search; a later, valid one in the same value is not
  // tried.
  if (!first || !last || *first > *last || *last >= *total) return std::nullopt;
  return total;
}

}  // namespace korvel
