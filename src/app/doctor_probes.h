// The doctor's probes of the machine: which outside programs exist and in
// which versions (each found by running "which" or the program itself through
// the ProcessRunner, never through a shell), where the two tokens would come
// from, whether the media worker is installed and how old its release is, and
// the platform utilities. The results fill a DoctorReport; the rows the report
// shows are derived here as well.
//
// Error conventions: every probe is best effort. A program that cannot start,
// exits non-zero, prints nothing or does not end within 10 s counts as absent;
// nothing here reports an error or fails. A program that did not end in time
// is killed and named in the report's fixes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env_lookup.h"
#include "core/outcome.h"
#include "events/doctor_rows.h"
#include "events/event_record.h"
#include "platform/child_process.h"
#include "platform/clock.h"

namespace korvel {

// What the probes learn; every field absent when not found.
struct CoreToolProbe {
  std::optional<std::string> worker_version;
  std::optional<std::string> worker_path;
  std::optional<std::string> js_runtime;
  std::optional<std::string> node_version;
  std::optional<std::string> deno_version;
  std::optional<std::string> bun_version;
  std::optional<std::string> ffmpeg_version;
  std::optional<std::string> npm_version;
  std::optional<std::string> npm_path;
  std::optional<std::string> aria2c_path;
  std::optional<std::string> afconvert_path;
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> ejs_version;  // no probe fills it

  bool operator==(const CoreToolProbe&) const = default;
};

struct DoctorReport {
  std::string program_version = "1.1.0";
  std::string oracle_version = "1.0.0";  // the interface version the command line follows
  std::string media_protocol = "korvel-media/1";
  std::string media_package = "1.0.0-zq";
  bool python_probed = false;
  bool media_enabled = false;
  std::optional<std::string> worker_version;
  std::optional<std::int64_t> age_days;
  bool outdated = false;
  std::optional<std::string> js_runtime;
  std::optional<std::string> npm_version;
  std::optional<std::string> npm_path;
  JsonValue auth_services;  // the services object of the auth_status record
  UtilitiesRow macos_utilities;
  std::vector<std::string> fixes;
  CoreToolProbe core;
};

// Everything the probes reach outside themselves.
struct DoctorProbeEnv {
  ProcessRunner* runner = nullptr;
  std::function<Result<std::filesystem::path>()> locate_worker;
  std::function<bool(const std::filesystem::path&)> path_exists;
  const Clock* clock = nullptr;                        // its local date ages the worker
  const EnvLookup* env = nullptr;                       // token variables
};

// The real machine: the given runner, the worker search, the file system,
// the real clock and the process environment.
DoctorProbeEnv system_doctor_env(ProcessRunner& runner);

// Runs `program` with one argument; the first non-empty trimmed line of its
// standard output when it exits with 0. The run is bounded: at most 10 s and
// the first 64 KiB of each output.
std::optional<std::string> run_which(ProcessRunner& runner, const std::string& program,
                                     const std::string& argument);

// The which lookup of the tool, else the fallback path when something exists there.
std::optional<std::string> which_or_path(const DoctorProbeEnv& env, const std::string& tool,
                                         const std::string& fallback);

CoreToolProbe probe_core_tools(const DoctorProbeEnv& env);

// The fixed texts, the two flags and the token sources.
DoctorReport doctor_auth_status(bool media_enabled, const EnvLookup& env);

// Days from the date in a worker version ("2025.01.05" or "2025.01.05-zq") to
// `today`; nothing when the version is no valid date.
std::optional<std::int64_t> worker_age_days(std::string_view version,
                                            std::chrono::year_month_day today);

// Completes the report from the probe: worker age, copies, the platform
// utility rows, the recommended fixes, and the probe record itself.
DoctorReport macos_utility_rows(DoctorReport report, const CoreToolProbe& probe,
                                const DoctorProbeEnv& env);

// "env", "gh_cli", "keychain" or "cache_file" as found ("credential_manager"
// counts as "keychain"); "none" otherwise.
std::string token_source_name(const JsonValue& services, std::string_view service);
AuthRow doctor_auth_row(const JsonValue& services, std::string_view service, std::string_view label);

ComponentRow tool_status_row(bool present, const std::optional<std::string>& detail);
ComponentRow optional_tool_row(const std::optional<std::string>& path);

// The ten component rows keyed by their labels, in report order.
std::vector<std::pair<std::string, ComponentRow>> doctor_core_tool_rows(const DoctorReport& report);

// Runs every probe in order and returns the finished report; each command
// line that did not end in time adds the fix "'{command}' did not answer
// within 10 s; check that program" after the others.
DoctorReport run_doctor_probes(const DoctorProbeEnv& env);

}  // namespace korvel
