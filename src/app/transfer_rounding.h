// The numbers in transfer output: byte counts are shown as signed 64-bit
// integers (larger counts are capped at kI64Max), and a value given to n
// decimals is value x 10^n rounded to the nearest whole number, ties to even,
// divided by 10^n. Pure; cannot fail (non-finite values pass through).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel {

inline constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

inline double round_decimals(double value, int decimals) {
  double scale = 1.0;
  for (int i = 0; i < decimals; ++i) scale *= 10.0;
  // nearbyint follows the default rounding mode: to nearest, ties to even.
  return std::nearbyint(value * scale) / scale;
}

}  // namespace korvel
