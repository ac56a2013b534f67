/*
 * Answers time queries from the standard clocks and localtime_r, and shares one stateless
 * instance.
 */
#include "platform/clock.h"

namespace korvel {

std::chrono::system_clock::time_point RealClock::now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point RealClock::steady_now() const {
  return std::chrono::steady_clock::now();
}

std::optional<std::tm> RealClock::local_time(std::chrono::system_clock::time_point at) const {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // Fills our own buffer, not localtime's shared static one; null, as when the year overflows
  // tm_year, becomes nullopt.
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local;
}

const std::shared_ptr<const Clock>& real_clock() {
  // Built once on first call, even when threads race.
  static const std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
  return clock;
}

}  // namespace korvel
