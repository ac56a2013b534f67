/*
 * Seeds a controller from a stored profile and puts an old one on trial. Adoption marks it stale;
 * the ramp check then gathers speeds until it can decide, and either stores a refreshed copy or
 * returns to the configured settings. Adoption must come first, because the check reads the
 * profile it leaves in the controller.
 */
#include "watchdog/learning.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/rate.h"

namespace korvel {

namespace {

bool is_known_ip_family(const std::string& family) {
  return family == "ipv4" || family == "ipv6" || family == "auto";
}

// The flag lets the first value win even when negative: {-3, -1} gives -1, an empty list 0.
double largest(const std::vector<double>& values) {
  double best = 0.0;
  bool any = false;
  for (double v : values) {
    if (!any || v > best) best = v;
    any = true;
  }
  return best;
}

}  // namespace

void adopt_learned_profile(WatchdogController& c) {
  const double now = c.clock ? now_unix_seconds(*c.clock) : 0.0;
  if (!c.store) return;
  std::optional<LearnedProfile> found = c.store->profile_lookup(c.host, c.hour_bucket, c.network_id);
  if (!found) return;
  const LearnedProfile& p = *found;
  if (c.supports_range && p.connections >= 1 && p.connections <= 16) {
    // A learned count can raise the configured one but not lower it: with 4 configured, 8 learned
    // gives 8 and 2 learned gives 4.
    c.connections = std::max(p.connections, c.configured_connections);
  }
  if (is_known_ip_family(p.ip_family)) c.ip_family = p.ip_family;
  if (!p.recovery_action.empty()) c.recovery_action = p.recovery_action;
  const double epoch = std::max(p.updated_epoch, 0.0);
  // An unknown update time (0) is not stale, nor is anything when there is no clock, as now is
  // then 0.
  c.stale_pending = epoch > 0.0 && now - epoch > kStaleProfileSecs;
  if (c.stale_pending) c.ramp_speeds.clear();
  // Must stay last: p refers into found, which this moves from.
  c.profile = std::move(found);
}

std::optional<WatchdogAction> stale_ramp_check(WatchdogController& c, double speed,
                                               double elapsed, double g, double h) {
  c.ramp_speeds.push_back(speed > 0.0 ? speed : 0.0);
  const std::size_t needed = static_cast<std::size_t>(std::max(c.ramp_samples, 1));
  if (c.ramp_speeds.size() < needed) return std::nullopt;

  c.stale_pending = false;
  const double best = largest(c.ramp_speeds);
  double bar = c.floor_bps;
  // With a floor of 1000 and a learned speed of 2000 the bar is 1400; a floor of 1500 would win.
  if (c.profile->speed_after > 0.0) bar = std::max(c.floor_bps, 0.7 * c.profile->speed_after);
  // The test for above zero keeps a ramp without any speed from passing a bar of 0.
  if (best > 0.0 && best >= bar) {
    if (c.store) c.store->profile_record(refreshed_profile(c, *c.profile, best));
    return std::nullopt;
  }

  c.connections = c.configured_connections;
  c.ip_family = "auto";
  c.recovery_action = "tier2_pause_unpause";
  // Empties ramp_speeds, so best had to be taken before it.
  reset_controller(c);
  if (!c.supports_range) {
    return action_record(c, WatchdogActionType::none, g, h, c.recycle_count, speed);
  }
  // Counted before the action is built, so that its cycle includes this one.
  c.recycle_count += 1;
  c.last_recycle_at = elapsed;
  WatchdogAction action =
      action_record(c, WatchdogActionType::adjust_connections, g, h, c.recycle_count, speed);
  action.reason = fmt::format(
      "Stale profile (>30d) failed ramp-up re-validation ({} < {}); reverting to {} connections",
      format_rate(best), format_rate(bar), c.connections);
  action.action_ip_family = c.ip_family;
  action.target_connections = static_cast<std::uint32_t>(c.connections);
  return action;
}

LearnedProfile recycle_profile(const WatchdogController& c, double speed_before,
                               double speed_after) {
  LearnedProfile p;
  p.host = c.host;
  p.hour_bucket = c.hour_bucket;
  p.network_id = c.network_id;
  p.connections = c.connections;
  p.ip_family = c.ip_family;
  p.recovery_action = "tier2_pause_unpause";
  p.speed_before = speed_before;
  p.speed_after = speed_after;
  p.supports_range = c.supports_range;
  p.updated_epoch = c.clock ? now_unix_seconds(*c.clock) : 0.0;
  return p;
}

LearnedProfile refreshed_profile(const WatchdogController& c, const LearnedProfile& held,
                                 double best) {
  LearnedProfile p;
  p.host = held.host;
  // Keeping the held key makes the store replace that entry; an unknown hour takes the
  // controller's.
  p.hour_bucket = held.hour_bucket >= 0 ? held.hour_bucket : c.hour_bucket;
  p.network_id = held.network_id.empty() ? c.network_id : held.network_id;
  p.connections = c.connections;
  p.ip_family = c.ip_family;
  p.recovery_action = c.recovery_action;
  p.supports_range = c.supports_range;
  p.speed_before = held.speed_before;
  p.throttle_class = held.throttle_class;
  // Passing at 70% of the learned speed must not lower it.
  p.speed_after = std::max(best, held.speed_after);
  p.updated_epoch = c.clock ? now_unix_seconds(*c.clock) : 0.0;
  return p;
}

}  // namespace korvel
