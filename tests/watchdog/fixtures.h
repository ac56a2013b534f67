// Test fixtures of the watchdog: the options the download road passes (the
// settable wall clock is support/fake_clock.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "support/fake_clock.h"
#include "watchdog/records.h"

namespace korvel::test {

inline constexpr double KiB = 1024.0;
inline constexpr double MiB = 1048576.0;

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
