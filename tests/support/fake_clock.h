// FakeClock: a clock that moves only when a test moves it. Wall and monotonic
// time start where the test puts them and advance together; local time is the
// wall time shifted by a fixed zone offset (UTC unless set). Safe to read from
// several threads while a test sets it.
#pragma once

#include <optional>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace korvel::test {

class FakeClock final : public Clock {
 public:
  using Wall = std::chrono::system_clock::time_point;
  using Steady = std::chrono::steady_clock::time_point;

  explicit FakeClock(Wall wall = {}, Steady steady = Steady(std::chrono::hours(1)))
      : wall_(wall), steady_(steady) {}

  Wall now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  Steady steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  std::optional<std::tm> local_time(Wall at) const override {
    std::lock_guard lock(mutex_);
    if (!zone_) return std::nullopt;
    const std::time_t shifted = std::chrono::system_clock::to_time_t(at) + offset_.count();
    std::tm local{};
    ::gmtime_r(&shifted, &local);
    local.tm_gmtoff = offset_.count();
    return local;
  }

  void set(Wall wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  void set_steady(Steady steady) {
    std::lock_guard lock(mutex_);
    steady_ = steady;
  }
  // Moves wall and monotonic time by `d` (backwards for a negative one).
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void set_zone_offset(std::chrono::seconds offset) {
    std::lock_guard lock(mutex_);
    offset_ = offset;
  }
  // Whether local time can be read at all (a zone that cannot convert: no).
  void set_zone_usable(bool usable) {
    std::lock_guard lock(mutex_);
    zone_ = usable;
  }
  // Sets the wall time so that the local time reads `text` ("%Y-%m-%d %H:%M:%S").
  void set_local(const std::string& text) {
    std::tm tm{};
    ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard lock(mutex_);
    wall_ = std::chrono::system_clock::from_time_t(::timegm(&tm) - offset_.count());
  }

 private:
  mutable std::mutex mutex_;
  Wall wall_;
  Steady steady_;
  std::chrono::seconds offset_{0};
  bool zone_ = true;
};

// The instant `seconds` (whole and fractional) after the Unix epoch.
inline std::chrono::system_clock::time_point unix_time(double seconds) {
  const double whole = std::floor(seconds);
  const auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos)));
}

// A fake clock whose wall time reads `unix_seconds`.
inline std::shared_ptr<FakeClock> fixed_clock(double unix_seconds) {
  return std::make_shared<FakeClock>(unix_time(unix_seconds));
}

// A fake clock whose local time reads `text` ("%Y-%m-%d %H:%M:%S").
inline std::shared_ptr<FakeClock> local_clock(const std::string& text) {
  auto clock = std::make_shared<FakeClock>();
  clock->set_local(text);
  return clock;
}

}  // namespace korvel::test
