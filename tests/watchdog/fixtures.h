// Test fixtures of the watchdog: a settable wall clock and the options the
// download road passes.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>

#include "watchdog/records.h"

namespace korvel::test {

inline constexpr double KiB = 1024.0;
inline constexpr double MiB = 1048576.0;

class FixedClock final : public WallClock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t = {}) : t_(t) {}
  std::chrono::system_clock::time_point now() const override { return t_; }
  void set(std::chrono::system_clock::time_point t) { t_ = t; }

 private:
  std::chrono::system_clock::time_point t_;
};

// The instant `seconds` (whole and fractional) after the Unix epoch.
inline std::chrono::system_clock::time_point unix_time(double seconds) {
  const double whole = std::floor(seconds);
  const auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos)));
}

inline std::shared_ptr<FixedClock> fixed_clock(double unix_seconds) {
  return std::make_shared<FixedClock>(unix_time(unix_seconds));
}

// The settings the download road passes, with a 1 MiB/s floor and 8 connections.
inline WatchdogOptions road_options() {
  WatchdogOptions o;
  o.host = "dl.example.org";
  o.hour_bucket = 3;
  o.floor_bps = 1048576.0;
  o.cooldown_secs = 2.0;
  o.period_secs = 5.0;
  o.reserved = 999999;
  o.straggler_ratio = 4.0;
  o.grace_secs = 2;
  o.connections = 8;
  o.ramp_samples = 2;
  o.sustained_count = 10;
  o.supports_range = true;
  o.profile_lookup_enabled = true;
  o.mode = WatchdogMode::v1;
  return o;
}

// A copy of the options with `change` applied.
template <typename F>
WatchdogOptions with(WatchdogOptions o, F&& change) {
  change(o);
  return o;
}

}  // namespace korvel::test
