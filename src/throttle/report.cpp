/*
 * Supplies a fresh report in which every field holds its declared default.
 */
#include "throttle/report.h"

namespace korvel {

ThrottleReport default_throttle_report() { return ThrottleReport{}; }

}  // namespace korvel
