// The closed set of output records. Every command reports each step as one of
// these records; the emit path turns it into one redacted JSON line
// (event_json.h) or one human-readable line (event_text.h).
//
// Each record is declared once as data (core/record_fields.h): its fields in
// the order they are written, each with its type, its default and, for an
// optional value, whether an absent value is left out of the JSON line
// (`omitted`) or written as null (`null`). The JSON line is derived from that
// declaration (record_json.h). The first two fields are `event` (the event
// name, stored in the record and written from it) and `timestamp` (Unix
// seconds rounded to milliseconds, taken when the record is built). Both are
// defaulted, so producers only fill the kind's own fields:
//
//   AuthChangeRecord{.service = "github", .success = true}
//
// Kinds that share one shape are one type; a producer of the second name sets
// `event` (DoctorRecord "doctor"/"diagnose", DoctorEvent likewise). JSON-typed
// fields hold a JsonValue, whose objects keep their members sorted by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_fields.h"
#include "events/doctor_rows.h"
#include "events/unix_time.h"
#include "watchdog/types.h"

namespace korvel {

// A JSON value held by a record. Objects iterate in ascending byte order of keys.
using JsonValue = nlohmann::json;

// The two fields every record starts with.
#define KORVEL_EVENT_HEAD(F, name)                    \
  F(std::string, event, name)                         \
  F(double, timestamp, ::korvel::unix_time_seconds())

// The list is a macro that takes another macro, F, and applies it to one field at a time, so each
// use of the list can expand the same fields into something different. KORVEL_EVENT_HEAD has to
// stay the first entry, since a line starts with `event` and `timestamp`. The order after it
// matters twice: it is the order of the keys in the JSON line, and designated initializers must
// name members in declaration order, so swapping host and port would break a producer that sets
// both. Untouched, host is an empty string and port is 0; as a std::uint16_t, port holds 0 to
// 65535.
#define KORVEL_API_SERVER_STARTED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "api_server_started") \
  F(std::string, host, {})                   \
  F(std::uint16_t, port, 0)
// Declaring the record is not enough to emit it: the type must also be listed in EventRecord at
// the end of the header, because render_event_line takes that variant. This type is the first
// alternative there, so a default-constructed EventRecord holds an ApiServerStartedRecord with the
// name "api_server_started"; putting another type first would change that. LineRenderer has no
// overload for it, so its text line comes from the catch-all, which returns the declared name and
// shows neither host nor port. A kind that should show its values in text mode needs its own
// overload.
KORVEL_RECORD(ApiServerStartedRecord, KORVEL_API_SERVER_STARTED_FIELDS)

// A token stored ("auth_set") or removed ("auth_remove").
#define KORVEL_AUTH_CHANGE_FIELDS(F) \
  KORVEL_EVENT_HEAD(F, "auth_set")   \
  F(std::string, service, {})        \
  F(bool, success, false)
KORVEL_RECORD(AuthChangeRecord, KORVEL_AUTH_CHANGE_FIELDS)

#define KORVEL_AUTH_STATUS_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "auth_status") \
  F(JsonValue, services, {})
KORVEL_RECORD(AuthStatusRecord, KORVEL_AUTH_STATUS_FIELDS)

#define KORVEL_BENCH_FIELDS(F)       \
  KORVEL_EVENT_HEAD(F, "bench")      \
  F(std::string, url, {})            \
  F(double, duration_limit_sec, 0.0) \
  F(JsonValue, results, {})
KORVEL_RECORD(BenchRecord, KORVEL_BENCH_FIELDS)

#define KORVEL_CLEAN_FIELDS(F)             \
  KORVEL_EVENT_HEAD(F, "clean")            \
  F(std::string, directory, {})            \
  F(std::vector<std::string>, removed, {})
KORVEL_RECORD(CleanRecord, KORVEL_CLEAN_FIELDS)

// The configuration shown ("config") or after a reset ("config_reset").
#define KORVEL_CONFIG_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "config") \
  F(JsonValue, config, {})
KORVEL_RECORD(ConfigRecord, KORVEL_CONFIG_FIELDS)

#define KORVEL_CONFIG_UPDATED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "config_updated") \
  F(std::string, key, {})                \
  F(JsonValue, value, {})
KORVEL_RECORD(ConfigUpdatedRecord, KORVEL_CONFIG_UPDATED_FIELDS)

#define KORVEL_DEFERRED_FIELDS(F)                      \
  KORVEL_EVENT_HEAD(F, "deferred")                     \
  F(std::string, reason, {})                           \
  F(std::optional<std::string>, start_at, {}, omitted) \
  F(std::optional<double>, wait_seconds, {}, omitted)
KORVEL_RECORD(DeferredRecord, KORVEL_DEFERRED_FIELDS)

// The "doctor" record, also written as "diagnose" (set `event`).
#define KORVEL_DOCTOR_FIELDS(F)                             \
  KORVEL_EVENT_HEAD(F, "doctor")                            \
  F(std::optional<std::string>, version, {}, omitted)       \
  F(std::optional<std::string>, ytdlp, {}, omitted)         \
  F(std::optional<std::string>, ytdlp_ejs, {}, omitted)     \
  F(std::optional<JsonValue>, auth, {}, omitted)            \
  F(std::optional<JsonValue>, macos_utilities, {}, omitted) \
  F(std::optional<JsonValue>, core_tools, {}, omitted)      \
  F(std::optional<JsonValue>, fixes, {}, omitted)
KORVEL_RECORD(DoctorRecord, KORVEL_DOCTOR_FIELDS)

#define KORVEL_ERROR_FIELDS(F)                             \
  KORVEL_EVENT_HEAD(F, "error")                            \
  F(std::string, message, {})                              \
  F(std::optional<std::string>, reason, {}, omitted)       \
  F(std::optional<std::int32_t>, status_code, {}, omitted) \
  F(std::optional<std::string>, target, {}, omitted)       \
  F(std::optional<double>, measured_bps, {}, omitted)      \
  F(std::optional<double>, threshold_bps, {}, omitted)
KORVEL_RECORD(ErrorRecord, KORVEL_ERROR_FIELDS)

#define KORVEL_HASHES_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "hashes") \
  F(std::string, file, {})       \
  F(std::string, filename, {})   \
  F(std::int64_t, size, 0)       \
  F(double, duration, 0.0)       \
  F(JsonValue, hashes, {})
KORVEL_RECORD(HashesRecord, KORVEL_HASHES_FIELDS)

#define KORVEL_HISTORY_FIELDS(F)                          \
  KORVEL_EVENT_HEAD(F, "history")                         \
  F(JsonValue, entries, {})                               \
  F(std::uint64_t, count, 0)                              \
  F(std::optional<std::string>, search, {}, omitted)      \
  F(std::optional<std::string>, target_type, {}, omitted) \
  F(std::optional<bool>, success, {}, omitted)
KORVEL_RECORD(HistoryRecord, KORVEL_HISTORY_FIELDS)

#define KORVEL_HOOK_ERROR_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "hook_error") \
  F(std::string, hook, {})           \
  F(std::string, error, {})
KORVEL_RECORD(HookErrorRecord, KORVEL_HOOK_ERROR_FIELDS)

#define KORVEL_HOOK_EXECUTED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "hook_executed") \
  F(std::string, hook, {})              \
  F(bool, success, false)
KORVEL_RECORD(HookExecutedRecord, KORVEL_HOOK_EXECUTED_FIELDS)

#define KORVEL_HOOK_FAILED_FIELDS(F)                                    \
  KORVEL_EVENT_HEAD(F, "hook_failed")                                   \
  F(std::string, hook, {})                                              \
  F(std::int32_t, exit_code, 0)                                         \
  F(std::optional<std::string>, stderr_text, {}, omitted.key("stderr"))
KORVEL_RECORD(HookFailedRecord, KORVEL_HOOK_FAILED_FIELDS)

#define KORVEL_HOOK_TIMEOUT_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "hook_timeout") \
  F(std::string, hook, {})             \
  F(double, timeout_seconds, 0.0)
KORVEL_RECORD(HookTimeoutRecord, KORVEL_HOOK_TIMEOUT_FIELDS)

#define KORVEL_HOSTS_RESET_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "hosts_reset") \
  F(std::uint64_t, cleared, 0)
KORVEL_RECORD(HostsResetRecord, KORVEL_HOSTS_RESET_FIELDS)

#define KORVEL_INFO_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "info") \
  F(std::string, target, {})   \
  F(JsonValue, properties, {})
KORVEL_RECORD(InfoRecord, KORVEL_INFO_FIELDS)

#define KORVEL_INSTALL_SECURITY_CHECK_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "install_security_check") \
  F(std::string, file, {})                       \
  F(bool, codesign_valid, false)                 \
  F(std::string, codesign_detail, {})            \
  F(bool, gatekeeper_accepted, false)            \
  F(std::string, gatekeeper_detail, {})          \
  F(bool, verified_by_krv, false)
KORVEL_RECORD(InstallSecurityCheckRecord, KORVEL_INSTALL_SECURITY_CHECK_FIELDS)

#define KORVEL_INTERRUPTED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "interrupted") \
  F(std::string, signal, {})          \
  F(std::int32_t, exit_code, 0)
KORVEL_RECORD(InterruptedRecord, KORVEL_INTERRUPTED_FIELDS)

#define KORVEL_LAUNCHD_PLIST_GENERATED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "launchd_plist_generated") \
  F(std::string, path, {})                        \
  F(std::string, label, {})                       \
  F(std::string, logs_dir, {})                    \
  F(std::string, lint, {})
KORVEL_RECORD(LaunchdPlistGeneratedRecord, KORVEL_LAUNCHD_PLIST_GENERATED_FIELDS)

#define KORVEL_MIRROR_DROPPED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "mirror_dropped") \
  F(std::string, mirror_url, {})         \
  F(std::int32_t, failures, 0)           \
  F(std::string, reason, {})
KORVEL_RECORD(MirrorDroppedRecord, KORVEL_MIRROR_DROPPED_FIELDS)

#define KORVEL_MIRROR_REJECTED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "mirror_rejected") \
  F(std::string, mirror_url, {})          \
  F(std::string, reason, {})              \
  F(std::int64_t, expected_length, 0)     \
  F(std::int64_t, mirror_length, 0)
KORVEL_RECORD(MirrorRejectedRecord, KORVEL_MIRROR_REJECTED_FIELDS)

// The key "ipv6_DNS" is written with its mixed case.
#define KORVEL_NETPROBE_FIELDS(F)             \
  KORVEL_EVENT_HEAD(F, "netprobe")            \
  F(std::string, url, {})                     \
  F(std::string, host, {})                    \
  F(bool, supports_range, false)              \
  F(bool, ipv6_DNS, false)                    \
  F(std::string, throttle_class, {})          \
  F(std::int32_t, recommended_connections, 0) \
  F(std::string, recommended_action, {})      \
  F(std::string, verdict, {})                 \
  F(bool, http3_supported, false)             \
  F(std::string, http3_detail, {})            \
  F(bool, passes, false)
KORVEL_RECORD(NetprobeRecord, KORVEL_NETPROBE_FIELDS)

#define KORVEL_PROFILES_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "profiles") \
  F(JsonValue, profiles, {})       \
  F(std::uint64_t, count, 0)
KORVEL_RECORD(ProfilesRecord, KORVEL_PROFILES_FIELDS)

#define KORVEL_PROFILES_RESET_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "profiles_reset") \
  F(std::string, host, {})               \
  F(std::uint64_t, cleared, 0)
KORVEL_RECORD(ProfilesResetRecord, KORVEL_PROFILES_RESET_FIELDS)

#define KORVEL_PROGRESS_FIELDS(F)                             \
  KORVEL_EVENT_HEAD(F, "progress")                            \
  F(std::string, title, {})                                   \
  F(std::int64_t, downloaded_bytes, 0)                        \
  F(std::optional<std::int64_t>, total_bytes, {}, omitted)    \
  F(std::optional<double>, percent, {}, omitted)              \
  F(std::optional<double>, speed_bps, {}, omitted)            \
  F(std::optional<double>, eta_seconds, {}, omitted)          \
  F(std::optional<std::int32_t>, connections, {}, omitted)    \
  F(std::optional<std::int32_t>, peer_count, {}, omitted)     \
  F(std::optional<std::string>, watchdog_state, {}, omitted)  \
  F(std::optional<JsonValue>, file_progress, {}, omitted)     \
  F(std::optional<JsonValue>, connection_speeds, {}, omitted)
KORVEL_RECORD(ProgressRecord, KORVEL_PROGRESS_FIELDS)

#define KORVEL_QUEUE_CRASH_RECOVERED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "queue_crash_recovered") \
  F(std::uint64_t, recovered_count, 0)
KORVEL_RECORD(QueueCrashRecoveredRecord, KORVEL_QUEUE_CRASH_RECOVERED_FIELDS)

#define KORVEL_QUEUE_JOB_ADDED_FIELDS(F)                \
  KORVEL_EVENT_HEAD(F, "queue_job_added")               \
  F(std::int64_t, job_id, 0)                            \
  F(std::string, target, {})                            \
  F(std::optional<bool>, from_history, {}, omitted)     \
  F(std::optional<std::int64_t>, priority, {}, omitted) \
  F(std::optional<bool>, require_ac, {}, omitted)       \
  F(std::optional<double>, when_fast_bps, {}, omitted)  \
  F(std::optional<std::string>, start_at, {}, omitted)
KORVEL_RECORD(QueueJobAddedRecord, KORVEL_QUEUE_JOB_ADDED_FIELDS)

#define KORVEL_QUEUE_JOB_DEFERRED_FIELDS(F)            \
  KORVEL_EVENT_HEAD(F, "queue_job_deferred")           \
  F(std::int64_t, job_id, 0)                           \
  F(std::string, reason, {})                           \
  F(std::optional<std::string>, start_at, {}, omitted) \
  F(std::optional<double>, measured_bps, {}, omitted)  \
  F(std::optional<double>, threshold_bps, {}, omitted)
KORVEL_RECORD(QueueJobDeferredRecord, KORVEL_QUEUE_JOB_DEFERRED_FIELDS)

#define KORVEL_QUEUE_JOB_STARTED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "queue_job_started") \
  F(std::int64_t, job_id, 0)                \
  F(std::string, target, {})                \
  F(std::int64_t, priority, 0)              \
  F(std::int32_t, connections, 0)
KORVEL_RECORD(QueueJobStartedRecord, KORVEL_QUEUE_JOB_STARTED_FIELDS)

// One job inside a queue_list record.
#define KORVEL_QUEUE_JOB_ROW_FIELDS(F)                      \
  F(std::int64_t, id, 0)                                    \
  F(std::string, target, {})                                \
  F(std::string, status, {})                                \
  F(std::int64_t, priority, 0)                              \
  F(std::int64_t, connections, 0)                           \
  F(bool, require_ac, false)                                \
  F(double, when_fast_bps, 0.0)                             \
  F(std::optional<std::string>, start_at, {}, null)         \
  F(std::int64_t, bytes_downloaded, 0)                      \
  F(std::optional<std::int64_t>, expected_length, {}, null) \
  F(std::string, out_dir, {})                               \
  F(std::optional<std::string>, filename, {}, null)         \
  F(std::optional<std::string>, error, {}, null)
KORVEL_RECORD(QueueJobRow, KORVEL_QUEUE_JOB_ROW_FIELDS)

#define KORVEL_QUEUE_LIST_FIELDS(F)     \
  KORVEL_EVENT_HEAD(F, "queue_list")    \
  F(std::vector<QueueJobRow>, jobs, {})
KORVEL_RECORD(QueueListRecord, KORVEL_QUEUE_LIST_FIELDS)

#define KORVEL_QUEUE_PAUSED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "queue_paused") \
  F(JsonValue, paused, {})
KORVEL_RECORD(QueuePausedRecord, KORVEL_QUEUE_PAUSED_FIELDS)

#define KORVEL_QUEUE_REMOVED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "queue_removed") \
  F(std::uint64_t, removed, 0)
KORVEL_RECORD(QueueRemovedRecord, KORVEL_QUEUE_REMOVED_FIELDS)

#define KORVEL_QUEUE_RESUMED_FIELDS(F)     \
  KORVEL_EVENT_HEAD(F, "queue_resumed")    \
  F(JsonValue, resumed, {})                \
  F(std::optional<bool>, all, {}, omitted)
KORVEL_RECORD(QueueResumedRecord, KORVEL_QUEUE_RESUMED_FIELDS)

#define KORVEL_RESILIENCE_EVENT_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "resilience_event") \
  F(std::string, event_type, {})           \
  F(std::string, reason, {})               \
  F(JsonValue, detail, {})
KORVEL_RECORD(ResilienceEventRecord, KORVEL_RESILIENCE_EVENT_FIELDS)

// A member an extraction wrote under another name than the archive gives
// (the name would have taken one of korvel's own forms), and where.
#define KORVEL_SAVED_AS_MEMBER_FIELDS(F) \
  F(std::string, member, {})             \
  F(std::string, file_path, {})
KORVEL_RECORD(SavedAsMember, KORVEL_SAVED_AS_MEMBER_FIELDS)

#define KORVEL_RESULT_FIELDS(F)                                     \
  KORVEL_EVENT_HEAD(F, "result")                                    \
  F(std::optional<std::string>, subcommand, {}, omitted)            \
  F(std::optional<std::string>, target, {}, omitted)                \
  F(bool, success, false)                                           \
  F(std::optional<std::string>, file_path, {}, omitted)             \
  F(std::optional<bool>, checksum_verified, {}, omitted)            \
  F(std::optional<std::string>, error, {}, omitted)                 \
  F(std::int32_t, exit_code, 0)                                     \
  F(std::optional<std::string>, target_type, {}, omitted)           \
  F(std::optional<std::int64_t>, bytes_downloaded, {}, omitted)     \
  F(std::optional<double>, duration, {}, omitted)                   \
  F(std::optional<double>, avg_speed_bps, {}, omitted)              \
  F(std::optional<std::int32_t>, recycle_count, {}, omitted)        \
  F(std::optional<std::string>, audio_format_produced, {}, omitted) \
  F(std::optional<std::string>, checksum_algo, {}, omitted)         \
  F(std::optional<std::string>, checksum_digest, {}, omitted)       \
  F(std::optional<bool>, adb_synced, {}, omitted)                  \
  F(std::optional<std::vector<SavedAsMember>>, saved_as, {}, omitted)
KORVEL_RECORD(ResultRecord, KORVEL_RESULT_FIELDS)

#define KORVEL_TARGET_CLASSIFIED_FIELDS(F)                    \
  KORVEL_EVENT_HEAD(F, "target_classified")                   \
  F(std::string, target, {})                                  \
  F(std::string, target_type, {})                             \
  F(std::string, clean_url, {})                               \
  F(std::optional<std::string>, filename_hint, {}, omitted)   \
  F(std::optional<std::int64_t>, content_length, {}, omitted) \
  F(std::optional<bool>, accept_ranges, {}, omitted)
KORVEL_RECORD(TargetClassifiedRecord, KORVEL_TARGET_CLASSIFIED_FIELDS)

#define KORVEL_THROTTLE_LAUNCHD_PLIST_GENERATED_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "throttle_launchd_plist_generated") \
  F(std::string, path, {})                                 \
  F(std::string, label, {})                                \
  F(std::string, lint, {})
KORVEL_RECORD(ThrottleLaunchdPlistGeneratedRecord, KORVEL_THROTTLE_LAUNCHD_PLIST_GENERATED_FIELDS)

// The outcome of checking a file against an expected digest. Shown as a
// "verification: ..." line in text mode.
#define KORVEL_CHECKSUM_VERIFICATION_FIELDS(F)          \
  KORVEL_EVENT_HEAD(F, "checksum_verification")         \
  F(std::string, file, {})                              \
  F(std::optional<std::string>, algorithm, {}, omitted) \
  F(std::optional<std::string>, expected, {}, omitted)  \
  F(std::optional<std::string>, computed, {}, omitted)  \
  F(bool, verified, false)                              \
  F(std::string, source, {})                            \
  F(std::optional<std::string>, error, {}, omitted)
KORVEL_RECORD(ChecksumVerificationRecord, KORVEL_CHECKSUM_VERIFICATION_FIELDS)

// A watchdog decision; "supports_range" is written only when known.
#define KORVEL_WATCHDOG_ACTION_FIELDS(F)                    \
  KORVEL_EVENT_HEAD(F, "watchdog_action")                   \
  F(std::int64_t, cycle, 0)                                 \
  F(WatchdogMode, mode, WatchdogMode::v1)                   \
  F(WatchdogActionType, action, WatchdogActionType::none)   \
  F(std::optional<std::string>, resilience_event, {}, null) \
  F(std::string, reason, {})                                \
  F(double, speed_bps, 0.0)                                 \
  F(double, threshold_bps, 0.0)                             \
  F(double, rolling_p90_bps, 0.0)                           \
  F(std::int32_t, connections, 0)                           \
  F(std::optional<bool>, supports_range, {}, omitted)
KORVEL_RECORD(WatchdogActionRecord, KORVEL_WATCHDOG_ACTION_FIELDS)

#define KORVEL_WHEN_FAST_PROBE_FIELDS(F)  \
  KORVEL_EVENT_HEAD(F, "when_fast_probe") \
  F(std::string, url, {})                 \
  F(std::int32_t, attempt, 0)             \
  F(double, measured_bps, 0.0)            \
  F(double, threshold_bps, 0.0)           \
  F(bool, passed, false)
KORVEL_RECORD(WhenFastProbeRecord, KORVEL_WHEN_FAST_PROBE_FIELDS)

// The records of the download road and the info command, with their own key
// order: every key is present, absent values are null.

// The closing progress line of a direct download.
#define KORVEL_ROAD_PROGRESS_FIELDS(F)                  \
  KORVEL_EVENT_HEAD(F, "progress")                      \
  F(std::string, title, {})                             \
  F(std::int64_t, downloaded_bytes, 0)                  \
  F(std::optional<std::int64_t>, total_bytes, {}, null) \
  F(double, percent, 0.0)                               \
  F(double, speed_bps, 0.0)                             \
  F(std::optional<double>, eta_seconds, {}, null)       \
  F(std::int32_t, connections, 0)                       \
  F(std::optional<std::int32_t>, peer_count, {}, null)  \
  F(std::string, watchdog_state, {})                    \
  F(JsonValue, file_progress, JsonValue::array())       \
  F(JsonValue, connection_speeds, JsonValue::array())
KORVEL_RECORD(RoadProgressRecord, KORVEL_ROAD_PROGRESS_FIELDS)

// The result of one direct download. Shown like ResultRecord in text mode.
#define KORVEL_ROAD_RESULT_FIELDS(F)                             \
  KORVEL_EVENT_HEAD(F, "result")                                 \
  F(std::string, target, {})                                     \
  F(std::string, target_type, {})                                \
  F(bool, success, false)                                        \
  F(std::optional<std::string>, file_path, {}, null)             \
  F(std::int64_t, bytes_downloaded, 0)                           \
  F(double, duration, 0.0)                                       \
  F(double, avg_speed_bps, 0.0)                                  \
  F(std::int32_t, recycle_count, 0)                              \
  F(std::optional<std::string>, audio_format_produced, {}, null) \
  F(std::optional<bool>, checksum_verified, {}, null)            \
  F(std::optional<std::string>, checksum_algo, {}, null)         \
  F(std::optional<std::string>, checksum_digest, {}, null)       \
  F(bool, adb_synced, false)                                     \
  F(std::optional<std::string>, error, {}, null)                 \
  F(std::int32_t, exit_code, 0)
KORVEL_RECORD(RoadResultRecord, KORVEL_ROAD_RESULT_FIELDS)

// How the road and the info command classified a target. Shown like
// TargetClassifiedRecord in text mode.
#define KORVEL_ROAD_TARGET_CLASSIFIED_FIELDS(F)            \
  KORVEL_EVENT_HEAD(F, "target_classified")                \
  F(std::string, target, {})                               \
  F(std::string, target_type, {})                          \
  F(std::string, clean_url, {})                            \
  F(std::optional<std::string>, filename_hint, {}, null)   \
  F(std::optional<std::int64_t>, content_length, {}, null) \
  F(std::optional<bool>, accept_ranges, {}, null)
KORVEL_RECORD(RoadTargetClassifiedRecord, KORVEL_ROAD_TARGET_CLASSIFIED_FIELDS)

// The properties of the info command's line, in this order.
#define KORVEL_INFO_PROPERTIES_FIELDS(F)                                         \
  F(std::string, classification, {}, key("Classification"))                      \
  F(std::string, resolved_url, {}, key("Resolved URL"))                          \
  F(std::optional<std::string>, filename_hint, {}, omitted.key("Filename Hint"))
KORVEL_RECORD(InfoProperties, KORVEL_INFO_PROPERTIES_FIELDS)

// The info command's line about one target.
#define KORVEL_INFO_ROW_FIELDS(F)   \
  KORVEL_EVENT_HEAD(F, "info")      \
  F(std::string, target, {})        \
  F(InfoProperties, properties, {})
KORVEL_RECORD(InfoRow, KORVEL_INFO_ROW_FIELDS)

// The doctor's JSON line: "doctor", or "diagnose" with the same body (set
// `event`). The platform utilities are written twice, under two keys.
#define KORVEL_DOCTOR_EVENT_FIELDS(F)     \
  KORVEL_EVENT_HEAD(F, "doctor")          \
  F(std::string, version, {})             \
  F(WorkerRow, ytdlp, {})                 \
  F(VersionRow, ytdlp_ejs, {})            \
  F(EngineRow, inproc_engine, {})         \
  F(NpmRow, npm, {})                      \
  F(AuthRows, auth, {})                   \
  F(UtilitiesRow, platform_utilities, {}) \
  F(UtilitiesRow, macos_utilities, {})    \
  F(ComponentRows, core_tools, {})        \
  F(std::vector<std::string>, fixes, {})
KORVEL_RECORD(DoctorEvent, KORVEL_DOCTOR_EVENT_FIELDS)

// Every output record kind, in declaration order.
using EventRecord = std::variant<
    ApiServerStartedRecord, AuthChangeRecord, AuthStatusRecord, BenchRecord, CleanRecord,
    ConfigRecord, ConfigUpdatedRecord, DeferredRecord, DoctorRecord, ErrorRecord, HashesRecord,
    HistoryRecord, HookErrorRecord, HookExecutedRecord, HookFailedRecord, HookTimeoutRecord,
    HostsResetRecord, InfoRecord, InstallSecurityCheckRecord, InterruptedRecord,
    LaunchdPlistGeneratedRecord, MirrorDroppedRecord, MirrorRejectedRecord, NetprobeRecord,
    ProfilesRecord, ProfilesResetRecord, ProgressRecord, QueueCrashRecoveredRecord,
    QueueJobAddedRecord, QueueJobDeferredRecord, QueueJobStartedRecord, QueueListRecord,
    QueuePausedRecord, QueueRemovedRecord, QueueResumedRecord, ResilienceEventRecord,
    ResultRecord, TargetClassifiedRecord, ThrottleLaunchdPlistGeneratedRecord,
    ChecksumVerificationRecord, WatchdogActionRecord, WhenFastProbeRecord, RoadProgressRecord,
    RoadResultRecord, RoadTargetClassifiedRecord, InfoRow, DoctorEvent>;

}  // namespace korvel
