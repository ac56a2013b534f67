/*
 * Renders a finished DoctorReport either as JSON lines or as one block of text, without running a
 * probe. For JSON, doctor_component_rows copies the report into a DoctorEvent, doctor_events makes
 * two of them, and build_doctor_events writes each as a line. The text form appends padded rows
 * under headings to a single string. Both forms take the token sources from the same helper, so
 * they agree.
 */
#include "app/doctor_report.h"

#include "events/event_json.h"
#include "events/unix_time.h"

namespace korvel {

namespace {

constexpr std::size_t kLabelWidth = 18;

// Pads the label to the column: "node" gets 14 spaces. The size test keeps the unsigned
// subtraction from wrapping; a label of 18 or more characters is followed directly by its value.
void row(std::string& out, std::string_view label, std::string_view value) {
  out += label;
  if (label.size() < kLabelWidth) out.append(kLabelWidth - label.size(), ' ');
  out += value;
  out += '\n';
}

std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

// The view points into the optional's own string, so the argument must outlive its use; a
// temporary would leave it dangling.
std::string_view or_not_found(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view("not found");
}

}  // namespace

// The event's version is the interface version, not program_version. The utility rows go out
// twice, under platform_utilities and macos_utilities, with the same content.
DoctorEvent doctor_component_rows(std::string_view event, double timestamp, const DoctorReport& r) {
  return DoctorEvent{
      .event = std::string(event),
      .timestamp = timestamp,
      .version = r.oracle_version,
      .ytdlp = {.version = r.worker_version,
                .age_days = r.age_days,
                .outdated = r.outdated,
                .path = r.core.worker_path},
      .ytdlp_ejs = {.version = r.core.ejs_version},
      .npm = {.version = r.npm_version, .path = r.npm_path},
      .auth = {.hf = doctor_auth_row(r.auth_services, "hf", "Hugging Face Hub"),
               .github = doctor_auth_row(r.auth_services, "github", "GitHub API")},
      .platform_utilities = r.macos_utilities,
      .macos_utilities = r.macos_utilities,
      .core_tools = doctor_core_tool_rows(r),
      .fixes = r.fixes};
}

std::string write_doctor_report(const DoctorEvent& e) { return event_to_json_line(e); }

// The two records differ only in their event name.
std::vector<DoctorEvent> doctor_events(const DoctorReport& report, double timestamp) {
  return {doctor_component_rows("doctor", timestamp, report),
          doctor_component_rows("diagnose", timestamp, report)};
}

std::vector<std::string> build_doctor_events(const DoctorReport& report, double timestamp) {
  std::vector<std::string> lines;
  for (const DoctorEvent& e : doctor_events(report, timestamp)) lines.push_back(write_doctor_report(e));
  return lines;
}

std::vector<std::string> build_doctor_events(const DoctorReport& report) {
  return build_doctor_events(report, unix_time_seconds());
}

void doctor_section_heading(std::string_view title, std::string& out) {
  out += title;
  out += '\n';
  out.append(kLabelWidth, '-');
  out += '\n';
}

std::string doctor_text_report(const DoctorReport& r) {
  std::string out;
  doctor_section_heading("korVEL doctor", out);
  row(out, "binary", r.program_version);
  row(out, "oracle version", r.oracle_version);
  row(out, "media protocol", r.media_protocol);
  row(out, "media package", r.media_package);
  row(out, "python probed", yes_no(r.python_probed));
  row(out, "media enabled", yes_no(r.media_enabled));
  out += '\n';
  doctor_section_heading("toolchain", out);
  row(out, "yt-dlp", or_not_found(r.worker_version));
  row(out, "node", or_not_found(r.core.node_version));
  row(out, "deno", or_not_found(r.core.deno_version));
  row(out, "bun", or_not_found(r.core.bun_version));
  row(out, "ffmpeg", or_not_found(r.core.ffmpeg_version));
  row(out, "js runtime", or_not_found(r.js_runtime));
  out += '\n';
  doctor_section_heading("authentication", out);
  // token_source_name returns a temporary string; it lives until row has copied it, so passing it
  // as a view is valid.
  row(out, "hf", token_source_name(r.auth_services, "hf"));
  row(out, "github", token_source_name(r.auth_services, "github"));
  out += '\n';
  doctor_section_heading("fixes", out);
  // An empty list still gets a row, so the section is not left blank; otherwise each fix has its
  // own "recommended" row, in report order.
  if (r.fixes.empty()) row(out, "status", "none");
  for (const std::string& fix : r.fixes) row(out, "recommended", fix);
  return out;
}

}  // namespace korvel
