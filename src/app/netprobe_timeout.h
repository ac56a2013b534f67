// The per-request time-out of netprobe from its --duration option: at least
// one second (a value that is not a number counts as 1), the fraction rounded
// to the nearest nanosecond with ties to even.
//
// Error conventions: a duration too long for the clock's range (about 292
// years, or infinite) is a Usage outcome.
#pragma once

#include <chrono>

#include "core/outcome.h"

namespace korvel {

Result<std::chrono::nanoseconds> netprobe_timeout(double duration_seconds);

}  // namespace korvel
