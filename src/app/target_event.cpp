/*
 * Turns a target and its summary into the target_classified record, and that record into a JSON
 * line. Both forms go through the same record function, so the password masking is applied in one
 * place.
 */
#include "app/target_event.h"

#include "core/url.h"
#include "events/event_json.h"

namespace korvel {

RoadTargetClassifiedRecord target_classified_record(std::string_view target,
                                                    const TargetSummary& summary) {
  return RoadTargetClassifiedRecord{.target = masked_url_text(target),
                                    .target_type = summary.target_type,
                                    .clean_url = masked_url_text(summary.clean_url),
                                    .filename_hint = summary.filename_hint,
                                    .content_length = summary.content_length,
                                    .accept_ranges = summary.accept_ranges};
}

std::string write_target_classified_event(std::string_view target, double timestamp,
                                          const TargetSummary& summary) {
  RoadTargetClassifiedRecord record = target_classified_record(target, summary);
  // Replaces the timestamp before serialising, so the line carries the caller's time instead of
  // the time of the call.
  record.timestamp = timestamp;
  return event_to_json_line(record);
}

}  // namespace korvel
