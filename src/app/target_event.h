// The target_classified record of the info command and the download road, in
// both forms. The JSON line: "event", "timestamp", "target", "target_type",
// "clean_url", then "filename_hint", "content_length" and "accept_ranges", each
// null when absent (never left out). Masked like every output line; besides, a
// password in the user information of the target or the clean URL is shown as
// "***" (user:***@host), in both forms. Cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "app/target_summary.h"
#include "events/event_record.h"

namespace korvel {

// The finished line, line feed included; masked with the token variables and
// the secrets registered so far.
std::string write_target_classified_event(std::string_view target, double timestamp,
                                          const TargetSummary& summary);

// The record of the text form, with the URL passwords masked.
TargetClassifiedRecord target_classified_record(std::string_view target, const TargetSummary& summary);

}  // namespace korvel
