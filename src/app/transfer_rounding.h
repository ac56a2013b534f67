// Decimal rounding of the numbers in transfer output: a value given to n
// decimals is value x 10^n rounded to the nearest whole number, ties to even,
// divided by 10^n. Pure; cannot fail (non-finite values pass through).
#pragma once

#include <cmath>

namespace korvel {

inline double round_decimals(double value, int decimals) {
  double scale = 1.0;
  for (int i = 0; i < decimals; ++i) scale *= 10.0;
  // nearbyint follows the default rounding mode: to nearest, ties to even.
  return std::nearbyint(value * scale) / scale;
}

}  // namespace korvel
