// The JSON-line form of the output records: one object on one line, "event"
// and "timestamp" first, then the kind's own fields, derived from the record's
// declaration (event_record.h, record_json.h) and written by the redacting
// writer (json_writer.h) so that secrets are masked.
// Writing cannot fail.
#pragma once

#include <string>

#include "events/event_record.h"

namespace korvel {

class RedactingSerializer;
struct Redactor;

// Writes the record as one JSON object into the serializer's buffer.
void serialize_event(const EventRecord& record, RedactingSerializer& out);

// The record's JSON line, line feed included, masked with the token variables
// of the process environment and the secrets registered so far.
std::string event_to_json_line(const EventRecord& record);
// The same, masked with the given redactor.
std::string event_to_json_line(const EventRecord& record, const Redactor& redactor);

}  // namespace korvel
