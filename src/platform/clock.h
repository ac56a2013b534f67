// Clock: the one place the program reads the time. Wall time stamps records and
// rows, monotonic time measures durations and deadlines, and local time (the
// wall time in the machine's zone) names hours and dates. Production reads
// real_clock(); tests hand a fake to whatever they need to steer. Reading the
// clock never fails; a wall instant the zone cannot convert has no local time
// (nullopt), and each caller says what stands in for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

namespace korvel {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // The current monotonic time, for durations and deadlines.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // The wall instant `at` in the local time zone (tm_gmtoff holds the offset).
  virtual std::optional<std::tm> local_time(std::chrono::system_clock::time_point at) const = 0;
};

// The system's clocks and time zone; holds no state.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  std::optional<std::tm> local_time(std::chrono::system_clock::time_point at) const override;
};

// The shared real clock.
const std::shared_ptr<const Clock>& real_clock();

// The clock's wall time in whole seconds since the Unix epoch.
inline std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// The clock's current time in its local time zone.
inline std::optional<std::tm> local_now(const Clock& clock) { return clock.local_time(clock.now()); }

}  // namespace korvel
