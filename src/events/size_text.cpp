/*
 * Builds size text by appending to a string the caller owns. append_bytes picks the unit and
 * leaves the digits to append_fixed, and append_size_pair puts one or two such texts together. The
 * format_ functions run their append_ counterpart on a fresh string. No state is kept between
 * calls.
 */
#include "events/size_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace korvel {

void append_fixed(std::string& out, double value, int decimals, std::size_t width) {
  std::array<char, 352> buf;  // the longest double in fixed notation, with room for the decimals
  // to_chars writes no terminating zero, so the length comes from the returned end pointer. Sign,
  // 309 digits and point take 311 bytes, so up to 41 decimals fit for any value.
  const char* end = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                  std::chars_format::fixed, decimals).ptr;
  const auto size = static_cast<std::size_t>(end - buf.data());
  const std::size_t pad = width > size ? width - size : 0;
  const bool finite = std::isfinite(value);
  if (finite) out.append(pad, ' ');
  out.append(buf.data(), size);
  if (!finite) out.append(pad, ' ');
}

void append_bytes(std::string& out, std::optional<double> bytes) {
  if (!bytes) {
    out += "Unknown size";
    return;
  }
  double value = *bytes;
  // Written as a negated comparison so that NaN also ends here, since every comparison with NaN is
  // false.
  if (!(value > 0)) {
    out += "0 B";
    return;
  }
  constexpr std::array<std::string_view, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  for (std::string_view unit : kUnits) {
    // 1536 fails this test once, becomes 1.5 and leaves as "1.5 KB". A value still too large after
    // TB has been divided five times, which makes it PB.
    if (value < 1024) {
      append_fixed(out, value, 1);
      out += ' ';
      out += unit;
      return;
    }
    value /= 1024;
  }
  append_fixed(out, value, 1);
  out += " PB";
}

std::string format_bytes(std::optional<double> bytes) {
  std::string text;
  append_bytes(text, bytes);
  return text;
}

void append_size_pair(std::string& out, std::int64_t downloaded, std::int64_t total) {
  // A total of 0 leaves just the first size; 512 of 2048 gives "512.0 B / 2.0 KB".
  if (total == 0) {
    append_bytes(out, static_cast<double>(downloaded));
    return;
  }
  fmt::format_to(std::back_inserter(out), "{} / {}", format_bytes(static_cast<double>(downloaded)),
                 format_bytes(static_cast<double>(total)));
}

std::string format_size_pair(std::int64_t downloaded, std::int64_t total) {
  std::string text;
  append_size_pair(text, downloaded, total);
  return text;
}

}  // namespace korvel
