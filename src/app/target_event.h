// The JSON line of a target_classified record, written by the info command and
// by the download road: "event", "timestamp", "target", "target_type",
// "clean_url", then "filename_hint", "content_length" and "accept_ranges",
// each null when absent (never left out). Masked like every output line.
// Cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "app/target_summary.h"

namespace korvel {

// The finished line, line feed included; masked with the token variables and
// the secrets registered so far.
std::string write_target_classified_event(std::string_view target, double timestamp,
                                          const TargetSummary& summary);

}  // namespace korvel
