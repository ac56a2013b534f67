// The records that cross the watchdog's boundary: the settings one watchdog is
// built with, the speed sample it is fed once per progress tick, the decision it
// returns, and the wall clock it reads. Plain data; nothing here fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "watchdog/types.h"

namespace korvel {

// Settings of one watchdog (one transfer).
struct WatchdogOptions {
  std::string host;                         // key of learned profiles; empty: no profiles
  std::optional<std::string> network_id;    // absent or blank means "default"
  std::optional<std::uint32_t> hour_bucket; // 4-hour bucket of the local hour, 0..5
  double floor_bps = 0.0;                   // <= 0 disables the watchdog
  double cooldown_secs = 0.0;               // quiet time after a recycle
  double period_secs = 0.0;                 // periodic recycle; <= 0 disables it
  std::uint64_t reserved = 0;               // carried for callers; never read here
  double straggler_ratio = 0.0;             // fastest/slowest ratio marking a straggler
  std::int32_t grace_secs = 0;              // values below 3 count as 2
  std::int32_t connections = 1;             // clamped to 1..16
  std::int32_t ramp_samples = 0;            // stale-profile check length (below 2 counts as 1)
  std::int32_t sustained_count = 0;         // low samples that mark sustained throttling
  bool supports_range = false;              // recycling allowed, more than one connection
  bool profile_lookup_enabled = false;      // consult learned profiles at construction
  WatchdogMode mode = WatchdogMode::v2;
};

// One speed sample. A present trigger_detail makes it an outside-trigger sample.
struct WatchdogSample {
  std::optional<std::vector<double>> connection_speeds;  // bytes/s per connection
  std::optional<std::string> trigger_detail;
  WatchdogTrigger trigger = WatchdogTrigger::wake;       // read only with trigger_detail
  double elapsed = 0.0;                                  // seconds since the transfer began
  double speed = 0.0;                                    // whole transfer, bytes/s
  // The connections a recycle would replace now, when the transfer knows:
  // the count a recycle's reason names (else the controller's connections).
  std::optional<std::uint32_t> cyclable;
};

// The decision of one tick.
struct WatchdogAction {
  std::string reason;                              // empty for none
  std::optional<std::string> action_ip_family;     // set only by a stale-profile revert
  std::optional<std::string> resilience_event;     // the outside trigger's name
  std::optional<std::uint32_t> target_connections; // connection count to run with
  double threshold_bps = 0.0;
  double rolling_p90_bps = 0.0;
  std::uint64_t cycle = 0;
  double speed_bps = 0.0;
  double timestamp = 0.0;                          // Unix seconds, millisecond precision
  std::uint32_t connections = 0;
  WatchdogMode mode = WatchdogMode::v2;
  WatchdogActionType action = WatchdogActionType::none;
};

// The wall clock a watchdog reads (its now()). Production hands real_clock();
// tests a fixed one.
using WallClock = Clock;

// The clock's time as Unix seconds with the sub-second part as a fraction;
// 0 for a time before the epoch.
double now_unix_seconds(const WallClock& clock);

// Appends the display text of an action kind ("none", "tier2_pause_unpause", ...).
void fmt_watchdog_action_type(WatchdogActionType type, std::string& out);

}  // namespace korvel
