// The record of one throttle diagnosis run and its sub-records, each declared
// once with its defaults, and the default report the throttle command builds.
// Every record owns its texts and lists; copies share nothing. Nothing here
// fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "throttle/modules.h"
#include "core/record_fields.h"

namespace korvel {

// 300 MiB.
inline constexpr std::int64_t kDefaultReportBudgetBytes = 300LL * 1024 * 1024;

// The list fixes the JSON as well as the struct: a field's name is its key and its place is its
// position in the output, so renaming or moving an entry changes the written document. A field's
// type also needs a write_value overload in report_json.cpp, or serializing the report no longer
// compiles. The default limit comes to 314572800 bytes. The field exceeded is stored on its own
// and not worked out from the byte counts, so code that fills in the record must keep them in
// step.
#define KORVEL_REPORT_BUDGET_FIELDS(F)                       \
  F(std::int64_t, limit_bytes, kDefaultReportBudgetBytes)    \
  F(std::int64_t, planned_worst_case_bytes, 0)               \
  F(std::int64_t, actual_used_bytes, 0)                      \
  F(bool, exceeded, false)
// The list macro is passed by name and expanded twice, once for the members and once for the tuple
// in fields(). For example, F(bool, exceeded, false) becomes the member "bool exceeded = false;"
// and then the pair of "exceeded" and &ReportBudget::exceeded. The macro supplies the closing
// semicolon itself, so none follows here. Records used as member types must be declared above
// their users: CompetingProcess comes before ReportEnvironment, and ThrottleReport comes last
// because it holds the others. The generated operator== compares all members, so a new field takes
// part in equality without further work.
KORVEL_RECORD(ReportBudget, KORVEL_REPORT_BUDGET_FIELDS)

#define KORVEL_COMPETING_PROCESS_FIELDS(F) \
  F(std::string, process, {})              \
  F(std::string, interface, {})            \
  F(std::string, state, {})                \
  F(std::int64_t, bytes_in, 0)             \
  F(std::int64_t, bytes_out, 0)
KORVEL_RECORD(CompetingProcess, KORVEL_COMPETING_PROCESS_FIELDS)

// Also the sanity module M0 of the report.
#define KORVEL_REPORT_ENVIRONMENT_FIELDS(F)                     \
  F(double, loopback_bps, 0.0)                                  \
  F(bool, loopback_ok, true)                                    \
  F(std::string, active_interface, "en0")                       \
  F(std::string, interface_type, "Ethernet")                    \
  F(std::string, ssid, {})                                      \
  F(std::optional<double>, wifi_link_mbps, std::nullopt)        \
  F(bool, vpn_or_tunnel_active, false)                          \
  F(std::vector<std::string>, tunnel_interfaces, {})            \
  F(double, cpu_load_1m, 0.0)                                   \
  F(std::int64_t, competing_bytes_total, 0)                     \
  F(std::vector<CompetingProcess>, competing_processes, {})     \
  F(bool, on_battery, false)                                    \
  F(bool, contaminated, false)                                  \
  F(std::vector<std::string>, warnings, {})
KORVEL_RECORD(ReportEnvironment, KORVEL_REPORT_ENVIRONMENT_FIELDS)

#define KORVEL_REPORT_TARGET_FIELDS(F)                       \
  F(std::string, id, {})                                     \
  F(std::string, url, {})                                    \
  F(std::string, host, {})                                   \
  F(std::string, ip, {})                                     \
  F(std::string, group, {})                                  \
  F(std::string, label, {})                                  \
  F(std::int64_t, status_code, 0)                            \
  F(bool, supports_range, false)                             \
  F(std::optional<std::int64_t>, content_length, std::nullopt) \
  F(bool, tls_ok, false)                                     \
  F(std::string, country, {})                                \
  F(std::string, asn, {})                                    \
  F(std::string, asn_org, {})                                \
  F(std::string, locality, {})                               \
  F(std::optional<std::int64_t>, alt_port, std::nullopt)     \
  F(std::optional<std::string>, http_url, std::nullopt)      \
  F(bool, supports_upload, false)                            \
  F(bool, sni_probe_allowed, false)                          \
  F(std::optional<std::string>, sni_alt_host, std::nullopt)
KORVEL_RECORD(ReportTarget, KORVEL_REPORT_TARGET_FIELDS)

#define KORVEL_REPORT_VERDICT_FIELDS(F) \
  F(std::string, verdict_class, {})     \
  F(double, confidence, 0.0)            \
  F(std::string, summary, {})           \
  F(std::vector<std::string>, evidence, {})
KORVEL_RECORD(ReportVerdict, KORVEL_REPORT_VERDICT_FIELDS)

#define KORVEL_REPORT_NOTE_FIELDS(F) \
  F(std::string, code, {})           \
  F(std::string, title, {})          \
  F(std::string, text, {})           \
  F(std::vector<std::string>, recommendations, {})
KORVEL_RECORD(ReportNote, KORVEL_REPORT_NOTE_FIELDS)

#define KORVEL_RECOMMENDED_PROFILE_FIELDS(F)               \
  F(std::string, source, "throttle-probe")                 \
  F(std::int64_t, domestic_connections, 16)                \
  F(std::int64_t, international_connections, 8)            \
  F(std::int64_t, default_connections, 16)                 \
  F(double, recycle_interval_sec, 15.0)                    \
  F(bool, use_mirrors, true)                               \
  F(bool, try_http3, false)                                \
  F(bool, try_tunnel, false)                               \
  F(std::string, ip_family, "auto")                        \
  F(std::string, recovery_action, "tier2_pause_unpause")   \
  F(std::vector<std::string>, explanation, {})
KORVEL_RECORD(RecommendedProfile, KORVEL_RECOMMENDED_PROFILE_FIELDS)

#define KORVEL_ISP_EVIDENCE_SUMMARY_FIELDS(F)     \
  F(std::string, isp, "Unknown ISP")              \
  F(std::vector<std::string>, dates, {})          \
  F(std::vector<std::string>, targets_tested, {}) \
  F(std::vector<std::string>, methodology, {})    \
  F(std::vector<std::string>, measured_numbers, {}) \
  F(std::vector<std::string>, neutral_questions, {})
KORVEL_RECORD(IspEvidenceSummary, KORVEL_ISP_EVIDENCE_SUMMARY_FIELDS)

#define KORVEL_THROTTLE_REPORT_FIELDS(F)                           \
  F(std::string, schema_version, "1.0")                            \
  F(std::string, run_id, {})                                       \
  F(std::string, mode, "quick")                                    \
  F(std::string, isp, "Unknown ISP")                               \
  F(std::optional<double>, plan_mbps, std::nullopt)                \
  F(std::string, timestamp, {})                                    \
  F(ReportBudget, budget, {})                                      \
  F(ReportEnvironment, environment, {})                            \
  F(std::vector<ReportTarget>, targets, {})                        \
  F(ReportModules, modules, {})                                    \
  F(std::vector<ReportVerdict>, verdicts, {})                      \
  F(std::vector<ReportNote>, notes, {})                            \
  F(std::string, time_of_day_status, "insufficient time data")     \
  F(std::vector<std::string>, next_best_hours, {})                 \
  F(std::string, primary_evidence_mode, "paired_same_moment")      \
  F(RecommendedProfile, recommended_profile, {})                   \
  F(IspEvidenceSummary, isp_evidence_summary, {})
KORVEL_RECORD(ThrottleReport, KORVEL_THROTTLE_REPORT_FIELDS)

// A new report holding the declared defaults; nothing outside reaches it.
ThrottleReport default_throttle_report();

}  // namespace korvel
