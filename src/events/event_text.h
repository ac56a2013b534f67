// The human-readable line of each output record, shown instead of the JSON
// line without --json: "error: ...", "result: success — ...", "target: ...",
// "verification: ...", the progress line, "clean: removed \"a\", \"b\"" (the
// names removed, quoted), "mirror dropped — URL: why", "mirror rejected —
// URL: why", a resilience event's reason, or the kind's event name (the
// stored one for a kind with two names). Texts taken from the record are masked exactly as in JSON
// lines, and their control characters are shown escaped (\n, \x1b). The line
// has no line end. Cannot fail.
#pragma once

#include <string>

#include "events/event_record.h"
#include "events/redaction.h"

namespace korvel {

std::string render_event_line(const EventRecord& record, const Redactor& redactor);
// Masked with the process environment and the secrets registered so far.
std::string render_event_line(const EventRecord& record);

}  // namespace korvel
