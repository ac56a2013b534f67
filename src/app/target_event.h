// The target_classified record of the info command and the download road
// (RoadTargetClassifiedRecord: "filename_hint", "content_length" and
// "accept_ranges" null when absent, never left out). Besides the masking of
// every output line, a password in the user information of the target or the
// clean URL is shown as "***" (user:***@host), in both forms. Cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "app/target_summary.h"
#include "events/event_record.h"

namespace korvel {

// The record, timestamped now, with the URL passwords masked.
RoadTargetClassifiedRecord target_classified_record(std::string_view target,
                                                    const TargetSummary& summary);

// The record's JSON line with the given timestamp, line feed included; masked
// with the token variables and the secrets registered so far.
std::string write_target_classified_event(std::string_view target, double timestamp,
                                          const TargetSummary& summary);

}  // namespace korvel
