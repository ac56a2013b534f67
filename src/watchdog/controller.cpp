#include "watchdog/controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/float_digits.h"
#include "core/rate.h"
#include "core/text.h"
#include "events/unix_time.h"
#include "watchdog/learning.h"
#include "watchdog/pays.h"

namespace korvel {

namespace {

// Fixed constants of the rules.
constexpr std::size_t kPercentileWindow = 60;
constexpr std::size_t kPercentileMinValues = 3;
constexpr double kAdaptiveFactor = 0.5;
constexpr std::uint32_t kLowStreakToRecycle = 5;
constexpr double kStragglerMinFastest = 65536.0;
constexpr std::uint32_t kStragglerStreakToRecycle = 2;

bool is_blank(const std::string& s) { return trim_unicode(s).empty(); }

// The shortest decimal text that reads back as v, without exponent and without
// a ".0" on whole numbers (5.0 is "5", 2.5 is "2.5").
std::string shortest_decimal(double v) {
  std::string text = plain_decimal_text(v);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// A ratio as an integer: toward zero, limited to the signed 32-bit range, 0 for NaN.
std::int32_t ratio_as_int(double ratio) {
  if (std::isnan(ratio)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::trunc(std::clamp(ratio, lo, hi)));
}

std::int32_t clamp_connections(std::int32_t n) { return std::clamp<std::int32_t>(n, 1, 16); }

WatchdogAction none(const WatchdogController& c, double threshold, double p90,
                    std::uint64_t cycle, double speed) {
  return action_record(c, WatchdogActionType::none, threshold, p90, cycle, speed);
}

// Whether the transfer says it would replace no connection now: its fresh
// ones are still starting, or a takeover or recycle is under way.
bool none_to_replace(const WatchdogSample& sample) { return sample.cyclable && *sample.cyclable == 0; }

// The connections a recycle's reason names: those the transfer would
// replace now, when it says, else all of the controller's.
std::int64_t cycled(const WatchdogController& c, const WatchdogSample& sample) {
  return sample.cyclable ? static_cast<std::int64_t>(*sample.cyclable) : c.connections;
}

// A recycle the transfer says replaces no connection is still an action,
// and the period and cooldown count from it; but it changed nothing, so it is
// not judged: the recycle before it stays the one whether it paid is asked of
// (were it judged, connections alike that it did not speed up would hold
// back every later recycle, the one that replaces them included).
WatchdogAction recycle(WatchdogController& c, const WatchdogSample& sample, double g, double h,
                       std::string reason) {
  return pause_unpause_action(c, sample.elapsed, sample.speed, g, h, std::move(reason),
                              !none_to_replace(sample));
}

WatchdogAction trigger_tick(WatchdogController& c, const WatchdogSample& sample) {
  if (c.disabled) return none(c, 0.0, 0.0, 0, sample.speed);
  if (c.cooldown_secs > sample.elapsed - c.last_recycle_at) {
    return none(c, 0.0, 0.0, 0, sample.speed);
  }
  reset_controller(c);
  const std::string name(to_text(sample.trigger));
  const double threshold = c.floor_bps;
  if (!c.supports_range) {
    return action_record(c, WatchdogActionType::none, threshold, 0.0, c.recycle_count,
                         sample.speed, name);
  }
  c.recycle_count += 1;
  c.last_recycle_at = sample.elapsed;
  c.recovery_action = "resilience_recycle";
  WatchdogAction action = action_record(c, WatchdogActionType::resilience_recycle, threshold,
                                        0.0, c.recycle_count, sample.speed, name);
  action.reason = fmt::format("[{}] {}", name, *sample.trigger_detail);
  return action;
}

// Rule 9: a sample below the threshold g.
WatchdogAction low_sample(WatchdogController& c, const WatchdogSample& sample, double g,
                          double h) {
  c.low_streak += 1;
  c.straggler_streak = 0;
  c.sustained_lows += 1;
  if (static_cast<std::int64_t>(c.sustained_lows) >= c.sustained_count) c.sustained = true;
  if (c.low_streak < kLowStreakToRecycle) return none(c, g, h, c.recycle_count, sample.speed);
  if (!c.supports_range) {
    c.low_streak = 0;
    return none(c, g, h, c.recycle_count, sample.speed);
  }
  std::string reason = fmt::format("Speed {} < {} floor; cycling {} RPC sockets{}",
                                   format_rate(sample.speed), format_rate(g), cycled(c, sample),
                                   c.sustained ? " (sustained throttle)" : "");
  return recycle(c, sample, g, h, std::move(reason));
}

// Rule 10: a sample at or above the threshold (or not comparable with it).
WatchdogAction good_sample(WatchdogController& c, const WatchdogSample& sample, double g,
                           double h) {
  c.low_streak = 0;
  if (c.sustained) {
    c.sustained_lows = 0;
    c.sustained = false;
  }
  const auto& speeds = sample.connection_speeds;
  if (!c.supports_range || !speeds || speeds->size() < 2) {
    c.straggler_streak = 0;
    return none(c, g, h, c.recycle_count, sample.speed);
  }
  double fastest = -std::numeric_limits<double>::infinity();
  double slowest = std::numeric_limits<double>::infinity();
  for (double s : *speeds) {
    if (std::isnan(s)) continue;
    fastest = std::max(fastest, s);
    slowest = std::min(slowest, s);
  }
  // A transfer that says it would replace no connection now has no
  // straggler to recycle: the slow one is still starting, or is already being
  // taken over. A recycle then brings nothing and its cooldown holds back the
  // next one, due once a straggler shows.
  if (!(fastest >= kStragglerMinFastest && fastest > c.straggler_ratio * slowest) || none_to_replace(sample)) {
    c.straggler_streak = 0;
    return none(c, g, h, c.recycle_count, sample.speed);
  }
  c.straggler_streak += 1;
  if (c.straggler_streak < kStragglerStreakToRecycle) {
    return none(c, g, h, c.recycle_count, sample.speed);
  }
  std::string reason = fmt::format("Straggler connection {} < {}/{}; cycling {} RPC sockets",
                                   format_rate(slowest), format_rate(fastest),
                                   ratio_as_int(c.straggler_ratio), cycled(c, sample));
  return recycle(c, sample, g, h, std::move(reason));
}

// The profile of the last recycle learns the best speed after it as the
// samples come; the store's copy follows.
void note_speed_after_recycle(WatchdogController& c, double speed) {
  if (!c.last_recycle || !(speed > c.last_recycle->speed_after)) return;
  c.last_recycle->speed_after = speed;
  if (!c.host.empty() && c.store) c.store->profile_record(*c.last_recycle);
}

double best_after_recycle(const WatchdogController& c, double speed) {
  if (c.post_recycle_speeds.empty()) return speed;
  return *std::max_element(c.post_recycle_speeds.begin(), c.post_recycle_speeds.end());
}

bool paid(const LearnedProfile& recycle, double best_after) {
  return recycle_pays(best_after, recycle.speed_before);
}

// Whether the last recycle did not pay and its wait is not over.
bool backing_off(WatchdogController& c, double elapsed, double speed) {
  if (!c.last_recycle) return false;
  const double before = c.last_recycle->speed_before;
  if (speed > kSpeedChangeFactor * before || kSpeedChangeFactor * speed < before) c.speed_changed = true;
  if (c.speed_changed || paid(*c.last_recycle, best_after_recycle(c, speed))) return false;
  if (c.last_recycle_alike && c.connections_alike) return true;
  const double wait = std::min(kLongestBackoffSecs, std::ldexp(kFirstBackoffSecs, static_cast<int>(std::min(c.unpaid_recycles, 16u))));
  return elapsed - c.last_recycle_at < wait;
}

WatchdogAction ordinary_tick(WatchdogController& c, const WatchdogSample& sample) {
  const double speed = sample.speed;
  const double elapsed = sample.elapsed;
  c.connections_alike = alike_speeds(sample.connection_speeds);
  if (speed > 0.0) {
    c.speed_history.push_back(speed);
    if (c.last_recycle_at >= 0.0 && elapsed > c.last_recycle_at) {
      c.post_recycle_speeds.push_back(speed);
      note_speed_after_recycle(c, speed);
    }
  }
  if (c.disabled) return none(c, 0.0, 0.0, 0, speed);

  const double h = recent_speed_percentile(c, 90.0);
  double g = c.floor_bps;
  if (c.mode == WatchdogMode::v2 && kAdaptiveFactor * h > g) g = kAdaptiveFactor * h;

  if (c.stale_pending && c.profile) {
    if (auto failed = stale_ramp_check(c, speed, elapsed, g, h)) return *failed;
  }
  if (speed >= g) c.floor_reached = true;

  if (c.cooldown_secs > elapsed - c.last_recycle_at) {
    c.low_streak = 0;
    c.straggler_streak = 0;
    return none(c, g, h, c.recycle_count, speed);
  }
  if (!c.floor_reached && elapsed < c.grace_secs) return none(c, g, h, c.recycle_count, speed);
  if (backing_off(c, elapsed, speed)) return none(c, g, h, c.recycle_count, speed);

  const double since_recycle = c.last_recycle_at >= 0.0 ? elapsed - c.last_recycle_at : elapsed;
  if (c.supports_range && c.period_secs > 0.0 && since_recycle >= c.period_secs) {
    std::string reason = fmt::format("Periodic {}s cycle (speed {}); cycling {} RPC sockets",
                                     shortest_decimal(c.period_secs), format_rate(speed),
                                     cycled(c, sample));
    return recycle(c, sample, g, h, std::move(reason));
  }
  if (speed < g) return low_sample(c, sample, g, h);
  return good_sample(c, sample, g, h);
}

}  // namespace

bool alike_speeds(const std::optional<std::vector<double>>& speeds) {
  if (!speeds || speeds->size() < 2) return false;
  const auto [lo, hi] = std::minmax_element(speeds->begin(), speeds->end());
  const bool numbers = std::none_of(speeds->begin(), speeds->end(), [](double s) { return std::isnan(s); });
  return numbers && go_alike(*lo, *hi);
}

WatchdogController new_controller(const WatchdogOptions& options,
                                  std::shared_ptr<const WallClock> clock,
                                  std::shared_ptr<ProfileStore> store) {
  WatchdogController c;
  c.host = options.host;
  c.network_id = options.network_id && !is_blank(*options.network_id) ? *options.network_id
                                                                       : "default";
  c.hour_bucket = options.hour_bucket ? static_cast<std::int32_t>(*options.hour_bucket) : -1;
  c.disabled = !(options.floor_bps > 0.0) || options.mode == WatchdogMode::off;
  c.clock = std::move(clock);
  c.store = std::move(store);
  c.floor_bps = options.floor_bps;
  c.cooldown_secs = options.cooldown_secs;
  c.period_secs = options.period_secs;
  c.straggler_ratio = options.straggler_ratio;
  c.grace_secs = options.grace_secs < 3 ? 2 : options.grace_secs;
  c.configured_connections = options.supports_range ? clamp_connections(options.connections) : 1;
  c.connections = c.configured_connections;
  c.ramp_samples = options.ramp_samples;
  c.sustained_count = options.sustained_count;
  c.supports_range = options.supports_range;
  c.mode = options.mode;
  if (!c.disabled && !c.host.empty() && options.profile_lookup_enabled) {
    adopt_learned_profile(c);
  }
  return c;
}

WatchdogController new_watchdog(const WatchdogOptions& options,
                                std::shared_ptr<const WallClock> clock) {
  return new_controller(options, std::move(clock), std::make_shared<InMemoryProfileStore>());
}

WatchdogAction watchdog_tick(WatchdogController& controller, WatchdogSample sample) {
  if (sample.trigger_detail) return trigger_tick(controller, sample);
  return ordinary_tick(controller, sample);
}

void reset_controller(WatchdogController& c) {
  c.speed_history.clear();
  c.post_recycle_speeds.clear();
  c.low_streak = 0;
  c.straggler_streak = 0;
  c.sustained_lows = 0;
  c.floor_reached = false;
  c.sustained = false;
  c.last_recycle.reset();
  c.unpaid_recycles = 0;
  c.speed_changed = false;
  c.last_recycle_alike = false;
}

double percentile_of(const std::vector<double>& values, double p) {
  if (values.empty()) return 0.0;
  std::vector<double> sorted = values;
  // NaNs (never in a speed history) sort last so the order stays well defined.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  if (std::isnan(p)) return std::numeric_limits<double>::quiet_NaN();
  const double last = static_cast<double>(sorted.size() - 1);
  const double x = std::clamp(p / 100.0 * last, 0.0, last);
  const double lo = std::floor(x);
  const double hi = std::ceil(x);
  const auto at = [&](double i) { return sorted[static_cast<std::size_t>(i)]; };
  if (lo == hi) return at(x);
  return at(lo) * (hi - x) + at(hi) * (x - lo);
}

double recent_speed_percentile(const WatchdogController& c, double p) {
  const auto& history = c.speed_history;
  const std::size_t start = history.size() > kPercentileWindow ? history.size() - kPercentileWindow : 0;
  std::vector<double> kept;
  for (std::size_t i = start; i < history.size(); ++i) {
    if (history[i] > 0.0) kept.push_back(history[i]);
  }
  if (kept.size() < kPercentileMinValues) return 0.0;
  return percentile_of(kept, p);
}

WatchdogAction action_record(const WatchdogController& c, WatchdogActionType kind,
                             double threshold, double p90, std::uint64_t cycle, double speed,
                             std::optional<std::string> resilience_event) {
  WatchdogAction a;
  a.action = kind;
  a.threshold_bps = threshold;
  a.rolling_p90_bps = p90;
  a.cycle = cycle;
  a.speed_bps = speed;
  a.resilience_event = std::move(resilience_event);
  a.connections = static_cast<std::uint32_t>(std::max(c.connections, 0));
  a.mode = c.mode;
  a.timestamp = c.clock ? unix_time_seconds_at(c.clock->now()) : 0.0;
  return a;
}

WatchdogAction pause_unpause_action(WatchdogController& c, double elapsed, double speed,
                                    double threshold, double p90, std::string reason, bool judged) {
  c.low_streak = 0;
  c.straggler_streak = 0;
  c.recycle_count += 1;
  if (judged) {
    const double best = best_after_recycle(c, speed);
    c.post_recycle_speeds.clear();
    if (c.last_recycle) {
      c.unpaid_recycles = c.speed_changed || paid(*c.last_recycle, best) ? 0 : c.unpaid_recycles + 1;
    }
    c.speed_changed = false;
    c.last_recycle_alike = c.connections_alike;
  }
  c.last_recycle_at = elapsed;
  c.recovery_action = "tier2_pause_unpause";
  if (judged) {
    // Nothing is known yet of what this recycle brings: the samples after it
    // fill speed_after in.
    c.last_recycle = recycle_profile(c, speed, 0.0);
    if (!c.host.empty() && c.store) c.store->profile_record(*c.last_recycle);
  }
  WatchdogAction a =
      action_record(c, WatchdogActionType::tier2_pause_unpause, threshold, p90, c.recycle_count,
                    speed);
  a.reason = std::move(reason);
  a.target_connections = static_cast<std::uint32_t>(std::max(c.connections, 0));
  return a;
}

}  // namespace korvel
