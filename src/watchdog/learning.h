// How a controller uses learned profiles: adopting one at construction, the
// ramp-up check of a stale (older than 30 days) profile, and the profiles a
// recycle or a passed check records. Nothing here fails.
#pragma once

#include <optional>

#include "watchdog/controller.h"

namespace korvel {

// A profile updated longer ago than this is adopted only on probation.
inline constexpr double kStaleProfileSecs = 30.0 * 24 * 3600;

// Looks up the controller's host, hour and network and adopts the connection
// count, IP family and recovery action of what it finds; a stale profile sets
// stale_pending.
void adopt_learned_profile(WatchdogController& controller);

// The ramp-up check of a stale profile, run on an ordinary sample with its
// threshold g and p90 h. Returns the decision when the check fails, nullopt when
// it passes or needs more samples.
std::optional<WatchdogAction> stale_ramp_check(WatchdogController& controller, double speed,
                                               double elapsed, double g, double h);

// The profile a tier-2 recycle records.
LearnedProfile recycle_profile(const WatchdogController& controller, double speed_before,
                               double speed_after);

// The held profile refreshed after a passed ramp-up check with the best speed seen.
LearnedProfile refreshed_profile(const WatchdogController& controller, const LearnedProfile& held,
                                 double best);

}  // namespace korvel
