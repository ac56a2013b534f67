/*
 * Converts a system clock instant to fractional Unix seconds, with the current time as one case of
 * it.
 */
#include "events/unix_time.h"

#include <cmath>

#include "platform/clock.h"

namespace korvel {

double unix_time_seconds_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < nanoseconds::zero()) return 0.0;
  const auto secs = duration_cast<seconds>(since);
  // What is left after whole seconds is below one second; 1 s and 234,567,800 ns become 1.2345678,
  // which rounds to 1.235.
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  const double value = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
  // nearbyint rounds ties to even in the default rounding mode.
  return std::nearbyint(value * 1000.0) / 1000.0;
}

double unix_time_seconds() { return unix_time_seconds_at(real_clock()->now()); }

}  // namespace korvel
