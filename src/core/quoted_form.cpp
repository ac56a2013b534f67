#include "core/quoted_form.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/text.h"

namespace korvel {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Characters that are not printed as themselves: controls, invisible format
// characters, line and paragraph separators, private use, non-characters.
constexpr std::array<CodeRange, 22> kNonPrintable{{
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605},
    {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000},
    {0xD800, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE001F},
    {0xE0080, 0xE00FF}, {0xF0000, 0x10FFFF},
}};

// Combining marks (grapheme extenders) of the common scripts.
constexpr std::array<CodeRange, 30> kCombining{{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902}, {0x093A, 0x093C},
    {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0},
    {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0x1F3FB, 0x1F3FF}, {0xE0100, 0xE01EF},
}};

template <std::size_t N>
bool in_ranges(const std::array<CodeRange, N>& ranges, char32_t c) {
  for (const CodeRange& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// Printable ASCII, which control_escaped copies unchanged.
bool is_plain_ascii(char c) { return c >= 0x20 && c < 0x7F; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// What a terminal line must not show raw: the controls, the line and
// paragraph separators, and the bidirectional marks, embeddings, overrides and
// isolates, which reorder the text shown around them.
bool steers_the_line(char32_t c) {
  return is_control(c) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The quoting both forms share; `escaped` picks the characters shown as \u{hex}.
template <class Escaped>
std::string quote_with(std::string_view text, Escaped escaped) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> cp = utf8_next(text, pos);
    if (!cp) {
      out += "\\u{fffd}";
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (escaped(*cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool needs_unicode_escape(char32_t c) {
  return in_ranges(kNonPrintable, c) || in_ranges(kCombining, c);
}

std::string quoted_form(std::string_view text) { return quote_with(text, needs_unicode_escape); }

std::string quoted_control_form(std::string_view text) { return quote_with(text, is_control); }

std::string control_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    while (pos < text.size() && is_plain_ascii(text[pos])) ++pos;
    if (pos > start) {  // a run of printable ASCII in one append
      out.append(text, start, pos - start);
      continue;
    }
    const std::optional<char32_t> cp = utf8_next(text, pos);
    if (!cp || !steers_the_line(*cp)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    switch (*cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(*cp));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        }
    }
  }
  return out;
}

}  // namespace korvel
