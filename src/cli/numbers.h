// Number syntax of the command line. Integers: an optional "+" or "-" and decimal
// digits, nothing else, within the signed 64-bit range. Floats: an optional sign,
// then digits with an optional fraction and exponent, or "inf", "infinity" or
// "nan" in any letter case; no blanks, underscores or hex forms; no bound (a
// value beyond the double range reads as infinity, a tiny one as zero).
//
// Failures carry the reason shown in the throttle grammar's error messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// The parsed number, or the reason it was refused (a fixed text).
template <class T>
struct NumberParse {
  std::optional<T> value;
  std::string_view error;
};

NumberParse<std::int64_t> parse_int64(std::string_view text);
NumberParse<double> parse_float64(std::string_view text);

}  // namespace korvel
