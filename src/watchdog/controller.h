// The watchdog controller: the state one watchdog keeps for one transfer and
// watchdog_tick, which judges one speed sample against a fixed (v1) or adaptive
// (v2) floor, the periodic cycle, the sustained-low and straggler rules and
// outside triggers, and returns one decision. A recycle that did not pay
// (recycle_pays, watchdog/pays.h) makes the next one wait: kFirstBackoffSecs
// after the first such recycle, twice as long after each further one in a
// row, at most kLongestBackoffSecs; a speed that halves or doubles since the
// last recycle ends the wait. A recycle that did not pay while every
// connection went alike makes no wait of time: the next waits until the
// connections differ or the speed changes (go_alike). A recycle made while
// the transfer said it had no connection to replace is not judged. Pure logic: no
// threads, no I/O; the only outside reads are the injected clock and profile
// store. Nothing fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "watchdog/profile.h"
#include "watchdog/records.h"

namespace korvel {

// Owned by the driver of one transfer; used by one task at a time.
struct WatchdogController {
  std::string host;
  std::string network_id;           // "default" when the option is absent or blank
  std::int32_t hour_bucket = -1;    // -1 when unknown
  std::vector<double> speed_history;
  std::vector<double> post_recycle_speeds;
  std::vector<double> ramp_speeds;
  std::string recovery_action = "tier2_pause_unpause";
  std::string ip_family = "auto";
  bool disabled = false;
  std::optional<LearnedProfile> profile;
  std::shared_ptr<const WallClock> clock;
  std::shared_ptr<ProfileStore> store;
  double floor_bps = 0.0;
  double cooldown_secs = 0.0;
  double period_secs = 0.0;
  double straggler_ratio = 0.0;
  std::uint64_t recycle_count = 0;
  double last_recycle_at = -999.0;  // elapsed seconds; negative: no recycle yet
  std::int32_t grace_secs = 2;
  std::int32_t configured_connections = 1;
  std::int32_t connections = 1;
  std::int32_t ramp_samples = 0;
  std::int32_t sustained_count = 0;
  std::uint32_t low_streak = 0;
  std::uint32_t straggler_streak = 0;
  std::uint32_t sustained_lows = 0;
  bool supports_range = false;
  bool floor_reached = false;
  bool sustained = false;
  bool stale_pending = false;
  WatchdogMode mode = WatchdogMode::v2;
  // The record of the last tier-2 recycle (its speed_before is the speed it
  // was made at), the recycles in a row before it that did not pay, and
  // whether the speed has changed since it, which ends the wait it imposes.
  std::optional<LearnedProfile> last_recycle;
  std::uint32_t unpaid_recycles = 0;
  bool speed_changed = false;
  // Whether the connections of the sample being judged, and of the sample
  // the last tier-2 recycle was made at, went alike (alike_speeds).
  bool connections_alike = false;
  bool last_recycle_alike = false;
};

inline constexpr double kFirstBackoffSecs = 10.0;
inline constexpr double kLongestBackoffSecs = 80.0;
// The speed has changed when it is this many times the last recycle's, or
// that speed is this many times it.
inline constexpr double kSpeedChangeFactor = 2.0;
// A low speed that every connection shares alike, where a recycle brought
// nothing, is the link (slower than the floor, or shared with other
// traffic), not a throttle: no recycle follows while they stay alike and the
// speed does not change.
// Whether the per-connection speeds are alike: two at least, every one a
// number, and they go alike (go_alike, watchdog/pays.h).
bool alike_speeds(const std::optional<std::vector<double>>& speeds);

// Builds a controller and, when it is enabled, has a host and may look up
// profiles, adopts the best learned profile from the store.
WatchdogController new_controller(const WatchdogOptions& options,
                                  std::shared_ptr<const WallClock> clock,
                                  std::shared_ptr<ProfileStore> store);

// A controller with its own fresh, empty in-memory profile store.
WatchdogController new_watchdog(const WatchdogOptions& options,
                                std::shared_ptr<const WallClock> clock);

// Judges one sample and returns the decision (kind none when nothing is to be done).
WatchdogAction watchdog_tick(WatchdogController& controller, WatchdogSample sample);

// Empties the speed lists and clears streaks and marks (trigger and stale revert).
void reset_controller(WatchdogController& controller);

// Percentile p of the positive values among the 60 most recent speeds; 0 with
// fewer than 3 such values.
double recent_speed_percentile(const WatchdogController& controller, double p);

// Linear-interpolated percentile p (0..100) of the values; 0 for none.
double percentile_of(const std::vector<double>& values, double p);

// A decision with empty reason and no optional fields; connections and mode from
// the controller, timestamp from its clock.
WatchdogAction action_record(const WatchdogController& controller, WatchdogActionType kind,
                             double threshold, double p90, std::uint64_t cycle, double speed,
                             std::optional<std::string> resilience_event = std::nullopt);

// A tier-2 recycle: counts it and restarts the streaks; a `judged` one also
// becomes the recycle whose pay the next ones wait on, and records a learned
// profile (one that replaced no connection is not judged).
WatchdogAction pause_unpause_action(WatchdogController& controller, double elapsed, double speed,
                                    double threshold, double p90, std::string reason,
                                    bool judged);

}  // namespace korvel
