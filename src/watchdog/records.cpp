/*
 * Turns a wall clock into fractional Unix seconds and appends action names to text.
 */
#include "watchdog/records.h"

namespace korvel {

double now_unix_seconds(const WallClock& clock) {
  using namespace std::chrono;
  const auto since_epoch = clock.now().time_since_epoch();
  // Times before 1970 become 0, which profiles read as never updated.
  if (since_epoch.count() < 0) return 0.0;
  const auto whole = duration_cast<seconds>(since_epoch);
  const auto rest = duration_cast<nanoseconds>(since_epoch - whole);
  // 1.5 s is 1 + 500000000 / 1e9.
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

void fmt_watchdog_action_type(WatchdogActionType type, std::string& out) {
  out += to_text(type);
}

}  // namespace korvel
