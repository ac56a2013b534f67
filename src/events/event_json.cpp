/*
 * Picks the writer by the record type the variant holds, so a type added to EventRecord must be
 * accepted by both write_field_value and record_json_line.
 */
#include "events/event_json.h"

#include "events/record_json.h"
#include "events/redaction.h"

namespace korvel {

void serialize_event(const EventRecord& record, RedactingSerializer& out) {
  std::visit([&out](const auto& r) { write_field_value(out, r); }, record);
}

std::string event_to_json_line(const EventRecord& record, const Redactor& redactor) {
  return std::visit([&redactor](const auto& r) { return record_json_line(r, redactor); }, record);
}

std::string event_to_json_line(const EventRecord& record) {
  return event_to_json_line(record, current_redactor());
}

}  // namespace korvel
