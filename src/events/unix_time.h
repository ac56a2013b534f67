// The wall clock as the program stamps its output records: Unix seconds as a
// 64-bit float rounded to whole milliseconds (ties to even), 0.0 before 1970.
// Cannot fail.
#pragma once

#include <chrono>

namespace korvel {

// The given instant as record-timestamp seconds.
double unix_time_seconds_at(std::chrono::system_clock::time_point t);
// The real clock's current wall time as record-timestamp seconds.
double unix_time_seconds();

}  // namespace korvel
