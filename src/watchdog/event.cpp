/*
 * Copies a decision field by field into its output record. The cycle and the connection count are
 * unsigned in the action but signed in the record, so both are capped before the cast.
 */
#include "watchdog/event.h"

#include <algorithm>
#include <limits>

namespace korvel {

WatchdogActionRecord watchdog_action_event(const WatchdogAction& action) {
  constexpr auto kMaxCycle = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  constexpr auto kMaxConnections =
      static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  WatchdogActionRecord record;
  record.timestamp = action.timestamp;
  // The cap must come before the cast: 2^63 would otherwise turn negative, and here becomes 2^63 -
  // 1.
  record.cycle = static_cast<std::int64_t>(std::min(action.cycle, kMaxCycle));
  record.mode = action.mode;
  record.action = action.action;
  record.resilience_event = action.resilience_event;
  record.reason = action.reason;
  record.speed_bps = action.speed_bps;
  record.threshold_bps = action.threshold_bps;
  record.rolling_p90_bps = action.rolling_p90_bps;
  record.connections = static_cast<std::int32_t>(std::min(action.connections, kMaxConnections));
  return record;
}

}  // namespace korvel
