// The local date and time the store writes into rows.
//
// Every time text the store writes is "%Y-%m-%d %H:%M:%S" in local time (24-hour
// clock, no zone), e.g. "2024-05-01 13:45:09". Tests hand the store a fake clock.
// Never fails.
#pragma once

#include <string>

#include "platform/clock.h"

namespace korvel {

// The clock's current local date and time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text(const Clock& clock);

}  // namespace korvel
