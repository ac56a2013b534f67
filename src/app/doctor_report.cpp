#include "app/doctor_report.h"

#include "events/json_writer.h"
#include "events/redaction.h"
#include "events/unix_time.h"

namespace korvel {

namespace {

constexpr std::size_t kLabelWidth = 18;

void row(std::string& out, std::string_view label, std::string_view value) {
  out += label;
  if (label.size() < kLabelWidth) out.append(kLabelWidth - label.size(), ' ');
  out += value;
  out += '\n';
}

std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

std::string_view or_not_found(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view("not found");
}

}  // namespace

DoctorEvent doctor_component_rows(std::string_view event, double timestamp, const DoctorReport& r) {
  DoctorEvent e;
  e.event = std::string(event);
  e.timestamp = timestamp;
  e.version = r.oracle_version;
  e.ytdlp_version = r.worker_version;
  e.ytdlp_age_days = r.age_days;
  e.ytdlp_outdated = r.outdated;
  e.ytdlp_path = r.core.worker_path;
  e.ejs_version = r.core.ejs_version;
  e.npm_version = r.npm_version;
  e.npm_path = r.npm_path;
  e.hf = doctor_auth_row(r.auth_services, "hf", "Hugging Face Hub");
  e.github = doctor_auth_row(r.auth_services, "github", "GitHub API");
  e.utilities = r.macos_utilities;
  e.core_tools = doctor_core_tool_rows(r);
  e.fixes = r.fixes;
  return e;
}

std::string write_doctor_report(const DoctorEvent& e) {
  RedactingSerializer out(current_redactor());
  out.begin_object();
  ObjectWriter w(out);
  w.write_str_field("event", e.event);
  w.write_f64_field("timestamp", e.timestamp);
  w.write_str_field("version", e.version);
  w.write_object_field("ytdlp", [&](ObjectWriter& o) {
    o.write_opt_str_field("version", e.ytdlp_version);
    o.write_opt_i64_field("age_days", e.ytdlp_age_days);
    o.write_bool_field("outdated", e.ytdlp_outdated);
    o.write_opt_str_field("path", e.ytdlp_path);
  });
  w.write_object_field("ytdlp_ejs", [&](ObjectWriter& o) { o.write_opt_str_field("version", e.ejs_version); });
  w.write_object_field("inproc_engine", [&](ObjectWriter& o) {
    o.write_bool_field("available", false);
    o.write_opt_str_field("version", std::nullopt);
  });
  w.write_object_field("npm", [&](ObjectWriter& o) {
    o.write_opt_str_field("version", e.npm_version);
    o.write_opt_str_field("path", e.npm_path);
  });
  w.write_object_field("auth", [&](ObjectWriter& o) {
    write_auth_row_field(o, "hf", e.hf);
    write_auth_row_field(o, "github", e.github);
  });
  write_macos_utilities_field(w, "platform_utilities", e.utilities);
  write_macos_utilities_field(w, "macos_utilities", e.utilities);
  w.write_object_field("core_tools", [&](ObjectWriter& o) {
    for (const auto& [label, component] : e.core_tools) write_fix_row_field(o, label, component);
  });
  w.write_str_list_field("fixes", e.fixes);
  out.end_object();
  return std::move(out).take() + "\n";
}

std::vector<std::string> build_doctor_events(const DoctorReport& report, double timestamp) {
  return {write_doctor_report(doctor_component_rows("doctor", timestamp, report)),
          write_doctor_report(doctor_component_rows("diagnose", timestamp, report))};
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
  row(out, "hf", token_source_name(r.auth_services, "hf"));
  row(out, "github", token_source_name(r.auth_services, "github"));
  out += '\n';
  doctor_section_heading("fixes", out);
  if (r.fixes.empty()) row(out, "status", "none");
  for (const std::string& fix : r.fixes) row(out, "recommended", fix);
  return out;
}

}  // namespace korvel
