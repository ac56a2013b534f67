// The closed set of output records. Every command reports each step as one of
// these records; the emit path turns it into one redacted JSON line
// (event_json.h) or one human-readable line (event_text.h).
//
// Each record is a plain value whose first two fields are `event` (the event
// name, stored in the record and written from it) and `timestamp` (Unix seconds
// rounded to milliseconds, taken when the record is built). Both are defaulted,
// so producers only fill the kind's own fields:
//
//   AuthSetRecord{.service = "github", .success = true}
//
// A std::optional field is left out of the JSON line when absent unless the
// field's comment says "null when absent". JSON-typed fields hold a JsonValue,
// whose objects keep their members sorted by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/unix_time.h"
#include "watchdog/types.h"

namespace korvel {

// A JSON value held by a record. Objects iterate in ascending byte order of keys.
using JsonValue = nlohmann::json;

struct ApiServerStartedRecord {
  std::string event = "api_server_started";
  double timestamp = unix_time_seconds();
  std::string host{};
  std::uint16_t port = 0;
};

struct AuthRemoveRecord {
  std::string event = "auth_remove";
  double timestamp = unix_time_seconds();
  std::string service{};
  bool success = false;
};

struct AuthSetRecord {
  std::string event = "auth_set";
  double timestamp = unix_time_seconds();
  std::string service{};
  bool success = false;
};

struct AuthStatusRecord {
  std::string event = "auth_status";
  double timestamp = unix_time_seconds();
  JsonValue services{};
};

struct BenchRecord {
  std::string event = "bench";
  double timestamp = unix_time_seconds();
  std::string url{};
  double duration_limit_sec = 0.0;
  JsonValue results{};
};

struct CleanRecord {
  std::string event = "clean";
  double timestamp = unix_time_seconds();
  std::string directory{};
  std::vector<std::string> removed{};
};

struct ConfigRecord {
  std::string event = "config";
  double timestamp = unix_time_seconds();
  JsonValue config{};
};

struct ConfigResetRecord {
  std::string event = "config_reset";
  double timestamp = unix_time_seconds();
  JsonValue config{};
};

struct ConfigUpdatedRecord {
  std::string event = "config_updated";
  double timestamp = unix_time_seconds();
  std::string key{};
  JsonValue value{};
};

struct DeferredRecord {
  std::string event = "deferred";
  double timestamp = unix_time_seconds();
  std::string reason{};
  std::optional<std::string> start_at{};
  std::optional<double> wait_seconds{};
};

struct DiagnoseRecord {
  std::string event = "diagnose";
  double timestamp = unix_time_seconds();
  std::optional<std::string> version{};
  std::optional<std::string> ytdlp{};
  std::optional<std::string> ytdlp_ejs{};
  std::optional<JsonValue> auth{};
  std::optional<JsonValue> macos_utilities{};
  std::optional<JsonValue> core_tools{};
  std::optional<JsonValue> fixes{};
};

struct DoctorRecord {
  std::string event = "doctor";
  double timestamp = unix_time_seconds();
  std::optional<std::string> version{};
  std::optional<std::string> ytdlp{};
  std::optional<std::string> ytdlp_ejs{};
  std::optional<JsonValue> auth{};
  std::optional<JsonValue> macos_utilities{};
  std::optional<JsonValue> core_tools{};
  std::optional<JsonValue> fixes{};
};

struct ErrorRecord {
  std::string event = "error";
  double timestamp = unix_time_seconds();
  std::string message{};
  std::optional<std::string> reason{};
  std::optional<std::int32_t> status_code{};
  std::optional<std::string> target{};
  std::optional<double> measured_bps{};
  std::optional<double> threshold_bps{};
};

struct HashesRecord {
  std::string event = "hashes";
  double timestamp = unix_time_seconds();
  std::string file{};
  std::string filename{};
  std::int64_t size = 0;
  double duration = 0.0;
  JsonValue hashes{};
};

struct HistoryRecord {
  std::string event = "history";
  double timestamp = unix_time_seconds();
  JsonValue entries{};
  std::uint64_t count = 0;
  std::optional<std::string> search{};
  std::optional<std::string> target_type{};
  std::optional<bool> success{};
};

struct HookErrorRecord {
  std::string event = "hook_error";
  double timestamp = unix_time_seconds();
  std::string hook{};
  std::string error{};
};

struct HookExecutedRecord {
  std::string event = "hook_executed";
  double timestamp = unix_time_seconds();
  std::string hook{};
  bool success = false;
};

struct HookFailedRecord {
  std::string event = "hook_failed";
  double timestamp = unix_time_seconds();
  std::string hook{};
  std::int32_t exit_code = 0;
  std::optional<std::string> stderr_text{};  // written under the key "stderr"
};

struct HookTimeoutRecord {
  std::string event = "hook_timeout";
  double timestamp = unix_time_seconds();
  std::string hook{};
  double timeout_seconds = 0.0;
};

struct HostsResetRecord {
  std::string event = "hosts_reset";
  double timestamp = unix_time_seconds();
  std::uint64_t cleared = 0;
};

struct InfoRecord {
  std::string event = "info";
  double timestamp = unix_time_seconds();
  std::string target{};
  JsonValue properties{};
};

struct InstallSecurityCheckRecord {
  std::string event = "install_security_check";
  double timestamp = unix_time_seconds();
  std::string file{};
  bool codesign_valid = false;
  std::string codesign_detail{};
  bool gatekeeper_accepted = false;
  std::string gatekeeper_detail{};
  bool verified_by_krv = false;
};

struct InterruptedRecord {
  std::string event = "interrupted";
  double timestamp = unix_time_seconds();
  std::string signal{};
  std::int32_t exit_code = 0;
};

struct LaunchdPlistGeneratedRecord {
  std::string event = "launchd_plist_generated";
  double timestamp = unix_time_seconds();
  std::string path{};
  std::string label{};
  std::string logs_dir{};
  std::string lint{};
};

struct MirrorDroppedRecord {
  std::string event = "mirror_dropped";
  double timestamp = unix_time_seconds();
  std::string mirror_url{};
  std::int32_t failures = 0;
  std::string reason{};
};

struct MirrorRejectedRecord {
  std::string event = "mirror_rejected";
  double timestamp = unix_time_seconds();
  std::string mirror_url{};
  std::string reason{};
  std::int64_t expected_length = 0;
  std::int64_t mirror_length = 0;
};

struct NetprobeRecord {
  std::string event = "netprobe";
  double timestamp = unix_time_seconds();
  std::string url{};
  std::string host{};
  bool supports_range = false;
  bool ipv6_DNS = false;  // the key is written with this mixed case
  std::string throttle_class{};
  std::int32_t recommended_connections = 0;
  std::string recommended_action{};
  std::string verdict{};
  bool http3_supported = false;
  std::string http3_detail{};
  bool passes = false;
};

struct ProfilesRecord {
  std::string event = "profiles";
  double timestamp = unix_time_seconds();
  JsonValue profiles{};
  std::uint64_t count = 0;
};

struct ProfilesResetRecord {
  std::string event = "profiles_reset";
  double timestamp = unix_time_seconds();
  std::string host{};
  std::uint64_t cleared = 0;
};

struct ProgressRecord {
  std::string event = "progress";
  double timestamp = unix_time_seconds();
  std::string title{};
  std::int64_t downloaded_bytes = 0;
  std::optional<std::int64_t> total_bytes{};
  std::optional<double> percent{};
  std::optional<double> speed_bps{};
  std::optional<double> eta_seconds{};
  std::optional<std::int32_t> connections{};
  std::optional<std::int32_t> peer_count{};
  std::optional<std::string> watchdog_state{};
  std::optional<JsonValue> file_progress{};
  std::optional<JsonValue> connection_speeds{};
};

struct QueueCrashRecoveredRecord {
  std::string event = "queue_crash_recovered";
  double timestamp = unix_time_seconds();
  std::uint64_t recovered_count = 0;
};

struct QueueJobAddedRecord {
  std::string event = "queue_job_added";
  double timestamp = unix_time_seconds();
  std::int64_t job_id = 0;
  std::string target{};
  std::optional<bool> from_history{};
  std::optional<std::int64_t> priority{};
  std::optional<bool> require_ac{};
  std::optional<double> when_fast_bps{};
  std::optional<std::string> start_at{};
};

struct QueueJobDeferredRecord {
  std::string event = "queue_job_deferred";
  double timestamp = unix_time_seconds();
  std::int64_t job_id = 0;
  std::string reason{};
  std::optional<std::string> start_at{};
  std::optional<double> measured_bps{};
  std::optional<double> threshold_bps{};
};

struct QueueJobStartedRecord {
  std::string event = "queue_job_started";
  double timestamp = unix_time_seconds();
  std::int64_t job_id = 0;
  std::string target{};
  std::int64_t priority = 0;
  std::int32_t connections = 0;
};

// One job inside a queue_list record. Absent optionals are written as null.
struct QueueJobRow {
  std::int64_t id = 0;
  std::string target{};
  std::string status{};
  std::int64_t priority = 0;
  std::int64_t connections = 0;
  bool require_ac = false;
  double when_fast_bps = 0.0;
  std::optional<std::string> start_at{};  // null when absent
  std::int64_t bytes_downloaded = 0;
  std::optional<std::int64_t> expected_length{};  // null when absent
  std::string out_dir{};
  std::optional<std::string> filename{};  // null when absent
  std::optional<std::string> error{};     // null when absent
};

struct QueueListRecord {
  std::string event = "queue_list";
  double timestamp = unix_time_seconds();
  std::vector<QueueJobRow> jobs{};
};

struct QueuePausedRecord {
  std::string event = "queue_paused";
  double timestamp = unix_time_seconds();
  JsonValue paused{};
};

struct QueueRemovedRecord {
  std::string event = "queue_removed";
  double timestamp = unix_time_seconds();
  std::uint64_t removed = 0;
};

struct QueueResumedRecord {
  std::string event = "queue_resumed";
  double timestamp = unix_time_seconds();
  JsonValue resumed{};
  std::optional<bool> all{};
};

struct ResilienceEventRecord {
  std::string event = "resilience_event";
  double timestamp = unix_time_seconds();
  std::string event_type{};
  std::string reason{};
  JsonValue detail{};
};

struct ResultRecord {
  std::string event = "result";
  double timestamp = unix_time_seconds();
  std::optional<std::string> subcommand{};
  std::optional<std::string> target{};
  bool success = false;
  std::optional<std::string> file_path{};
  std::optional<bool> checksum_verified{};
  std::optional<std::string> error{};
  std::int32_t exit_code = 0;
  std::optional<std::string> target_type{};
  std::optional<std::int64_t> bytes_downloaded{};
  std::optional<double> duration{};
  std::optional<double> avg_speed_bps{};
  std::optional<std::int32_t> recycle_count{};
  std::optional<std::string> audio_format_produced{};
  std::optional<std::string> checksum_algo{};
  std::optional<std::string> checksum_digest{};
  std::optional<bool> adb_synced{};
};

struct TargetClassifiedRecord {
  std::string event = "target_classified";
  double timestamp = unix_time_seconds();
  std::string target{};
  std::string target_type{};
  std::string clean_url{};
  std::optional<std::string> filename_hint{};
  std::optional<std::int64_t> content_length{};
  std::optional<bool> accept_ranges{};
};

struct ThrottleLaunchdPlistGeneratedRecord {
  std::string event = "throttle_launchd_plist_generated";
  double timestamp = unix_time_seconds();
  std::string path{};
  std::string label{};
  std::string lint{};
};

// The outcome of checking a file against an expected digest. Shown as a
// "verification: ..." line in text mode.
struct ChecksumVerificationRecord {
  std::string event = "checksum_verification";
  double timestamp = unix_time_seconds();
  std::string file{};
  std::optional<std::string> algorithm{};
  std::optional<std::string> expected{};
  std::optional<std::string> computed{};
  bool verified = false;
  std::string source{};
  std::optional<std::string> error{};
};

struct WatchdogActionRecord {
  std::string event = "watchdog_action";
  double timestamp = unix_time_seconds();
  std::int64_t cycle = 0;
  WatchdogMode mode = WatchdogMode::v1;
  WatchdogActionType action = WatchdogActionType::none;
  std::optional<std::string> resilience_event{};  // null when absent
  std::string reason{};
  double speed_bps = 0.0;
  double threshold_bps = 0.0;
  double rolling_p90_bps = 0.0;
  std::int32_t connections = 0;
};

// A watchdog action that also says whether the server accepts ranges. Written
// as a map; shown as the watchdog_action line in text mode.
struct RangedWatchdogActionRecord {
  std::string event = "watchdog_action";
  double timestamp = unix_time_seconds();
  std::int64_t cycle = 0;
  WatchdogMode mode = WatchdogMode::v1;
  WatchdogActionType action = WatchdogActionType::none;
  std::optional<std::string> resilience_event{};  // null when absent
  std::string reason{};
  double speed_bps = 0.0;
  double threshold_bps = 0.0;
  double rolling_p90_bps = 0.0;
  std::int32_t connections = 0;
  std::optional<bool> supports_range{};
};

struct WhenFastProbeRecord {
  std::string event = "when_fast_probe";
  double timestamp = unix_time_seconds();
  std::string url{};
  std::int32_t attempt = 0;
  double measured_bps = 0.0;
  double threshold_bps = 0.0;
  bool passed = false;
};

// Every output record kind, in declaration order.
using EventRecord = std::variant<
    ApiServerStartedRecord, AuthRemoveRecord, AuthSetRecord, AuthStatusRecord, BenchRecord,
    CleanRecord, ConfigRecord, ConfigResetRecord, ConfigUpdatedRecord, DeferredRecord,
    DiagnoseRecord, DoctorRecord, ErrorRecord, HashesRecord, HistoryRecord, HookErrorRecord,
    HookExecutedRecord, HookFailedRecord, HookTimeoutRecord, HostsResetRecord, InfoRecord,
    InstallSecurityCheckRecord, InterruptedRecord, LaunchdPlistGeneratedRecord,
    MirrorDroppedRecord, MirrorRejectedRecord, NetprobeRecord, ProfilesRecord,
    ProfilesResetRecord, ProgressRecord, QueueCrashRecoveredRecord, QueueJobAddedRecord,
    QueueJobDeferredRecord, QueueJobStartedRecord, QueueListRecord, QueuePausedRecord,
    QueueRemovedRecord, QueueResumedRecord, ResilienceEventRecord, ResultRecord,
    TargetClassifiedRecord, ThrottleLaunchdPlistGeneratedRecord, ChecksumVerificationRecord,
    WatchdogActionRecord, RangedWatchdogActionRecord, WhenFastProbeRecord>;

static_assert(std::variant_size_v<EventRecord> == 46);

}  // namespace korvel
