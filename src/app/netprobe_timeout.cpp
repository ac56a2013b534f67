#include "app/netprobe_timeout.h"

#include <cmath>

#include <fmt/format.h>

namespace korvel {

namespace {
// Whole seconds that still fit a signed 64-bit nanosecond count with room to spare.
constexpr double kMaxSeconds = 9.0e9;
}  // namespace

Result<std::chrono::nanoseconds> netprobe_timeout(double duration_seconds) {
  double seconds = std::isnan(duration_seconds) ? 1.0 : std::fmax(duration_seconds, 1.0);
  if (!(seconds < kMaxSeconds))
    return Outcome::usage(fmt::format("--duration {} is too long for a probe time-out", duration_seconds));
  const double whole = std::floor(seconds);
  // nearbyint rounds half to even in the default rounding mode.
  const auto nanos = static_cast<std::int64_t>(std::nearbyint((seconds - whole) * 1e9));
  return std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos);
}

}  // namespace korvel
