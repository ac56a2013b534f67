// The watchdog_action output record of a watchdog decision. Cannot fail.
#pragma once

#include "events/event_record.h"
#include "watchdog/records.h"

namespace korvel {

// The record keeps the action's timestamp, cycle, mode, kind, resilience event,
// reason, rates and connection count; the IP family and target connection
// count stay with the action.
WatchdogActionRecord watchdog_action_event(const WatchdogAction& action);

}  // namespace korvel
