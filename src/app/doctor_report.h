// The doctor's output: two JSON lines ("doctor" and "diagnose", one body, one
// timestamp; DoctorEvent, written like every record), or the text report
// headed "korVEL doctor" with 18-column label rows.
//
// Error conventions: rendering cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/doctor_probes.h"
#include "events/event_record.h"

namespace korvel {

// The record of one JSON line (name "doctor" or "diagnose").
DoctorEvent doctor_component_rows(std::string_view event, double timestamp, const DoctorReport& report);

// One JSON line, line feed included.
std::string write_doctor_report(const DoctorEvent& event);

// [doctor record, diagnose record] with the given timestamp.
std::vector<DoctorEvent> doctor_events(const DoctorReport& report, double timestamp);

// [doctor line, diagnose line] with one timestamp read now.
std::vector<std::string> build_doctor_events(const DoctorReport& report);
std::vector<std::string> build_doctor_events(const DoctorReport& report, double timestamp);

// The title, "\n", 18 dashes and "\n".
void doctor_section_heading(std::string_view title, std::string& out);

// The text report, ending with the line feed of its last row.
std::string doctor_text_report(const DoctorReport& report);

}  // namespace korvel
