// The doctor's output: two JSON lines ("doctor" and "diagnose", one body, one
// timestamp) written with the redacting writer, or the text report headed
// "korVEL doctor" with 18-column label rows.
//
// Error conventions: rendering cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/doctor_probes.h"

namespace korvel {

// The body of one JSON line.
struct DoctorEvent {
  std::string event;
  double timestamp = 0.0;
  std::string version;
  std::optional<std::string> ytdlp_version;
  std::optional<std::int64_t> ytdlp_age_days;
  bool ytdlp_outdated = false;
  std::optional<std::string> ytdlp_path;
  std::optional<std::string> ejs_version;
  std::optional<std::string> npm_version;
  std::optional<std::string> npm_path;
  AuthRow hf;
  AuthRow github;
  UtilitiesRow utilities;
  std::vector<std::pair<std::string, ComponentRow>> core_tools;
  std::vector<std::string> fixes;
};

DoctorEvent doctor_component_rows(std::string_view event, double timestamp, const DoctorReport& report);

// One JSON line, line feed included.
std::string write_doctor_report(const DoctorEvent& event);

// [doctor line, diagnose line] with one timestamp read now.
std::vector<std::string> build_doctor_events(const DoctorReport& report);
std::vector<std::string> build_doctor_events(const DoctorReport& report, double timestamp);

// The title, "\n", 18 dashes and "\n".
void doctor_section_heading(std::string_view title, std::string& out);

// The text report, ending with the line feed of its last row.
std::string doctor_text_report(const DoctorReport& report);

}  // namespace korvel
