// Golden JSON lines of every record kind: key order, optional fields left out
// or written as null, number forms and string escapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/env_lookup.h"
#include "events/doctor_rows.h"
#include "events/event_json.h"
#include "events/json_writer.h"
#include "events/no_secrets.h"
#include "events/record_json.h"
#include "events/redaction.h"
#include "events/secret_registry.h"

namespace korvel {
namespace {

using nlohmann::json;

// Compares the JSON line written for each record with its exact expected text, using a table that
// pairs a record with its line. The table test also marks which alternatives of the EventRecord
// variant it met, so a kind without a row fails. The remaining tests take up what the table leaves
// out: timestamp forms, string escapes, masking by key and by registered secret, the doctor's
// nested rows and the rounding of the clock. Secrets registered by a test go into a registry that
// the default line writer reads.
struct Golden {
  const char* name;
  EventRecord record;
  std::string line;  // without the line feed
};

// The doctor's line of an empty report: every row present, absent values null.
std::string doctor_event_line(const std::string& name) {
  // An absent tool has a null path but an empty string as its fix, so the two kinds of "nothing"
  // must not be interchanged.
  const std::string tool = R"({"available": false, "path": null, "fix": ""})";
  std::string utilities = "{";
  // The order of this list is the order expected in the line; it has to follow the order in which
  // the utilities row is written.
  for (const char* key : {"caffeinate", "scutil", "pmset", "security", "codesign", "spctl", "xattr"}) {
    // A size of 1 means that just the opening brace is there, so the first key gets no separator.
    // From "scutil" on the text is longer and ", " goes in front.
    if (utilities.size() > 1) utilities += ", ";
    utilities += std::string("\"") + key + "\": " + tool;
  }
  utilities += "}";
  const std::string auth = R"({"service": "", "label": "", "configured": false, "source": ""})";
  // The raw strings end inside a JSON string, so the name lands between its quotes. Timestamp and
  // version are fixed here and must equal those of the record this line is compared with. The same
  // utilities text appears twice, under platform_utilities and macos_utilities.
  return R"({"event": ")" + name + R"(", "timestamp": 12.25, "version": "1.0.0", )"
         R"("ytdlp": {"version": null, "age_days": null, "outdated": false, "path": null}, )"
         R"("ytdlp_ejs": {"version": null}, "inproc_engine": {"available": false, "version": null}, )"
         R"("npm": {"version": null, "path": null}, "auth": {"hf": )" + auth + R"(, "github": )" + auth +
         R"(}, "platform_utilities": )" + utilities + R"(, "macos_utilities": )" + utilities +
         R"(, "core_tools": {}, "fixes": []})";
}

// Builds the table afresh on each call. In the "bare" rows the optional fields are not set, and
// the expected line shows whether such a field is left out or written as null; the "full" rows set
// them to fix their place in the key order. A new alternative in EventRecord needs a row here, or
// the table test fails.
std::vector<Golden> golden_lines() {
  // A quarter is exact in binary, so the timestamp's digits cannot vary through rounding.
  const double ts = 12.25;
  std::vector<Golden> g;
  g.push_back({"api_server_started", ApiServerStartedRecord{.timestamp = ts, .host = "127.0.0.1", .port = 8080},
               R"({"event": "api_server_started", "timestamp": 12.25, "host": "127.0.0.1", "port": 8080})"});
  // One struct serves two events: here the name is set, while the next row leaves it out and gets
  // the default "auth_set".
  g.push_back({"auth_remove", AuthChangeRecord{.event = "auth_remove", .timestamp = ts, .service = "hf", .success = true},
               R"({"event": "auth_remove", "timestamp": 12.25, "service": "hf", "success": true})"});
  g.push_back({"auth_set", AuthChangeRecord{.timestamp = ts, .service = "github", .success = true},
               R"({"event": "auth_set", "timestamp": 12.25, "service": "github", "success": true})"});
  // The services are given as hf, github and come out as github, hf, with "configured" ahead of
  // "source": nested JSON objects are written sorted by key, unlike the record's own fields, which
  // keep a fixed order.
  g.push_back({"auth_status",
               AuthStatusRecord{.timestamp = ts,
                                .services = {{"hf", {{"source", "none"}, {"configured", false}}},
                                             {"github", {{"source", "env"}, {"configured", true}}}}},
               R"({"event": "auth_status", "timestamp": 12.25, "services": {"github": {"configured": true, "source": "env"}, "hf": {"configured": false, "source": "none"}}})"});
  // The limit is given as the integer 10 but held as a floating-point field, hence 10.0 in the
  // line. The same goes for the other second and rate fields in this table.
  g.push_back({"bench", BenchRecord{.timestamp = ts, .url = "http://h/x", .duration_limit_sec = 10, .results = json::array()},
               R"({"event": "bench", "timestamp": 12.25, "url": "http://h/x", "duration_limit_sec": 10.0, "results": []})"});
  g.push_back({"clean_empty", CleanRecord{.timestamp = ts, .directory = "/d", .removed = {}},
               R"({"event": "clean", "timestamp": 12.25, "directory": "/d", "removed": []})"});
  // The quote inside the second name must leave the writer as \", or the array would break off
  // there.
  g.push_back({"clean", CleanRecord{.timestamp = ts, .directory = "/d", .removed = {"a.part", "b\"c"}},
               R"({"event": "clean", "timestamp": 12.25, "directory": "/d", "removed": ["a.part", "b\"c"]})"});
  // Numbers inside a JSON value keep their own type: 1 stays an integer and does not become 1.0 as
  // it would in a floating-point field.
  g.push_back({"config", ConfigRecord{.timestamp = ts, .config = {{"b", 1}, {"a", 2.5}}},
               R"({"event": "config", "timestamp": 12.25, "config": {"a": 2.5, "b": 1}})"});
  g.push_back({"config_reset", ConfigRecord{.event = "config_reset", .timestamp = ts, .config = json::object()},
               R"({"event": "config_reset", "timestamp": 12.25, "config": {}})"});
  g.push_back({"config_updated", ConfigUpdatedRecord{.timestamp = ts, .key = "connections", .value = 8},
               R"({"event": "config_updated", "timestamp": 12.25, "key": "connections", "value": 8})"});
  // Unset optional fields vanish from the line with their keys; they are not written as null.
  g.push_back({"deferred_bare", DeferredRecord{.timestamp = ts, .reason = "slow"},
               R"({"event": "deferred", "timestamp": 12.25, "reason": "slow"})"});
  g.push_back({"deferred_full", DeferredRecord{.timestamp = ts, .reason = "slow", .start_at = "02:00", .wait_seconds = 30},
               R"({"event": "deferred", "timestamp": 12.25, "reason": "slow", "start_at": "02:00", "wait_seconds": 30.0})"});
  // With nothing set, not one of the doctor's rows is written. DoctorEvent, at the end of the
  // table, does the opposite and writes its rows with nulls.
  g.push_back({"diagnose_bare", DoctorRecord{.event = "diagnose", .timestamp = ts},
               R"({"event": "diagnose", "timestamp": 12.25})"});
  // A field set to JSON null counts as present, so macos_utilities appears as null. Leaving the
  // field unset would drop the key, as in the row above.
  g.push_back({"doctor_full",
               DoctorRecord{.timestamp = ts, .version = "1.1.0", .ytdlp = "x", .ytdlp_ejs = "y",
                            .auth = json::object(), .macos_utilities = nullptr,
                            .core_tools = json::array({1}), .fixes = json::array()},
               R"({"event": "doctor", "timestamp": 12.25, "version": "1.1.0", "ytdlp": "x", "ytdlp_ejs": "y", "auth": {}, "macos_utilities": null, "core_tools": [1], "fixes": []})"});
  g.push_back({"error_bare", ErrorRecord{.timestamp = ts, .message = "abc"},
               R"({"event": "error", "timestamp": 12.25, "message": "abc"})"});
  // A large rate is written out in full, without an exponent and still with ".0". The
  // when_fast_probe row shows that this ending is gone at 1e16.
  g.push_back({"error_full",
               ErrorRecord{.timestamp = ts, .message = "m", .reason = "r", .status_code = -3,
                           .target = "t", .measured_bps = 0.5, .threshold_bps = 1e15},
               R"({"event": "error", "timestamp": 12.25, "message": "m", "reason": "r", "status_code": -3, "target": "t", "measured_bps": 0.5, "threshold_bps": 1000000000000000.0})"});
  // The size is signed: -1 has to come out as -1 and not wrap to a huge unsigned number.
  g.push_back({"hashes",
               HashesRecord{.timestamp = ts, .file = "/f", .filename = "f", .size = -1,
                            .duration = 0.125, .hashes = {{"md5", "00"}}},
               R"({"event": "hashes", "timestamp": 12.25, "file": "/f", "filename": "f", "size": -1, "duration": 0.125, "hashes": {"md5": "00"}})"});
  g.push_back({"history_bare", HistoryRecord{.timestamp = ts, .entries = json::array(), .count = 0},
               R"({"event": "history", "timestamp": 12.25, "entries": [], "count": 0})"});
  // The count is the largest unsigned 64-bit value, so a detour through a signed or floating-point
  // type would show. Success is false yet written, since the optional is set; absence and false
  // are different answers.
  g.push_back({"history_full",
               HistoryRecord{.timestamp = ts, .entries = json::array(), .count = 18446744073709551615ULL,
                             .search = "s", .target_type = "direct", .success = false},
               R"({"event": "history", "timestamp": 12.25, "entries": [], "count": 18446744073709551615, "search": "s", "target_type": "direct", "success": false})"});
  g.push_back({"hook_error", HookErrorRecord{.timestamp = ts, .hook = "h", .error = "e"},
               R"({"event": "hook_error", "timestamp": 12.25, "hook": "h", "error": "e"})"});
  g.push_back({"hook_executed", HookExecutedRecord{.timestamp = ts, .hook = "h", .success = false},
               R"({"event": "hook_executed", "timestamp": 12.25, "hook": "h", "success": false})"});
  g.push_back({"hook_failed_bare", HookFailedRecord{.timestamp = ts, .hook = "h", .exit_code = 2},
               R"({"event": "hook_failed", "timestamp": 12.25, "hook": "h", "exit_code": 2})"});
  // The member stderr_text is written under the key "stderr". The line feed in its value becomes
  // \n, which keeps the record on a single line.
  g.push_back({"hook_failed_full", HookFailedRecord{.timestamp = ts, .hook = "h", .exit_code = 2, .stderr_text = "boom\n"},
               R"({"event": "hook_failed", "timestamp": 12.25, "hook": "h", "exit_code": 2, "stderr": "boom\n"})"});
  g.push_back({"hook_timeout", HookTimeoutRecord{.timestamp = ts, .hook = "h", .timeout_seconds = 1.5},
               R"({"event": "hook_timeout", "timestamp": 12.25, "hook": "h", "timeout_seconds": 1.5})"});
  g.push_back({"hosts_reset", HostsResetRecord{.timestamp = ts, .cleared = 3},
               R"({"event": "hosts_reset", "timestamp": 12.25, "cleared": 3})"});
  // A null inside a JSON value is kept with its key; leaving out applies to the record's own unset
  // fields.
  g.push_back({"info", InfoRecord{.timestamp = ts, .target = "x", .properties = {{"k", nullptr}}},
               R"({"event": "info", "timestamp": 12.25, "target": "x", "properties": {"k": null}})"});
  g.push_back({"install_security_check",
               InstallSecurityCheckRecord{.timestamp = ts, .file = "f", .codesign_valid = true,
                                          .codesign_detail = "cd", .gatekeeper_accepted = false,
                                          .gatekeeper_detail = "gd", .verified_by_krv = true},
               R"({"event": "install_security_check", "timestamp": 12.25, "file": "f", "codesign_valid": true, "codesign_detail": "cd", "gatekeeper_accepted": false, "gatekeeper_detail": "gd", "verified_by_krv": true})"});
  g.push_back({"interrupted", InterruptedRecord{.timestamp = ts, .signal = "SIGINT", .exit_code = 130},
               R"({"event": "interrupted", "timestamp": 12.25, "signal": "SIGINT", "exit_code": 130})"});
  g.push_back({"launchd_plist_generated",
               LaunchdPlistGeneratedRecord{.timestamp = ts, .path = "p", .label = "l", .logs_dir = "d", .lint = "ok"},
               R"({"event": "launchd_plist_generated", "timestamp": 12.25, "path": "p", "label": "l", "logs_dir": "d", "lint": "ok"})"});
  // All the fields of this kind are plain values, so there is no shorter form to test.
  g.push_back({"mirror_dropped", MirrorDroppedRecord{.timestamp = ts, .mirror_url = "u", .failures = 3, .reason = "r"},
               R"({"event": "mirror_dropped", "timestamp": 12.25, "mirror_url": "u", "failures": 3, "reason": "r"})"});
  g.push_back({"mirror_rejected",
               MirrorRejectedRecord{.timestamp = ts, .mirror_url = "u", .reason = "r", .expected_length = 10, .mirror_length = 9},
               R"({"event": "mirror_rejected", "timestamp": 12.25, "mirror_url": "u", "reason": "r", "expected_length": 10, "mirror_length": 9})"});
  // The key ipv6_DNS keeps its mixed case, and "passes" is written with its value although it
  // begins like a password key.
  g.push_back({"netprobe",
               NetprobeRecord{.timestamp = ts, .url = "u", .host = "h", .supports_range = true,
                              .ipv6_DNS = false, .throttle_class = "none",
                              .recommended_connections = 8, .recommended_action = "a",
                              .verdict = "v", .http3_supported = false, .http3_detail = "d",
                              .passes = true},
               R"({"event": "netprobe", "timestamp": 12.25, "url": "u", "host": "h", "supports_range": true, "ipv6_DNS": false, "throttle_class": "none", "recommended_connections": 8, "recommended_action": "a", "verdict": "v", "http3_supported": false, "http3_detail": "d", "passes": true})"});
  g.push_back({"profiles", ProfilesRecord{.timestamp = ts, .profiles = json::object(), .count = 0},
               R"({"event": "profiles", "timestamp": 12.25, "profiles": {}, "count": 0})"});
  g.push_back({"profiles_reset", ProfilesResetRecord{.timestamp = ts, .host = "h", .cleared = 1},
               R"({"event": "profiles_reset", "timestamp": 12.25, "host": "h", "cleared": 1})"});
  g.push_back({"progress_bare", ProgressRecord{.timestamp = ts, .title = "t", .downloaded_bytes = 5},
               R"({"event": "progress", "timestamp": 12.25, "title": "t", "downloaded_bytes": 5})"});
  // JSON has no form for NaN or infinity, so both become null while their keys stay, because the
  // fields are set. A peer count of 0 is also set and therefore written. The three levels of
  // braces in file_progress are needed for an array that holds one object; in connection_speeds
  // the 2 stays an integer.
  g.push_back({"progress_full",
               ProgressRecord{.timestamp = ts, .title = "t", .downloaded_bytes = 5, .total_bytes = 10,
                              .percent = 50, .speed_bps = std::numeric_limits<double>::quiet_NaN(),
                              .eta_seconds = std::numeric_limits<double>::infinity(),
                              .connections = 4, .peer_count = 0, .watchdog_state = "active",
                              .file_progress = json::array({{{"name", "a"}}}),
                              .connection_speeds = json::array({1.5, 2})},
               R"({"event": "progress", "timestamp": 12.25, "title": "t", "downloaded_bytes": 5, "total_bytes": 10, "percent": 50.0, "speed_bps": null, "eta_seconds": null, "connections": 4, "peer_count": 0, "watchdog_state": "active", "file_progress": [{"name": "a"}], "connection_speeds": [1.5, 2]})"});
  g.push_back({"queue_crash_recovered", QueueCrashRecoveredRecord{.timestamp = ts, .recovered_count = 2},
               R"({"event": "queue_crash_recovered", "timestamp": 12.25, "recovered_count": 2})"});
  g.push_back({"queue_job_added_bare", QueueJobAddedRecord{.timestamp = ts, .job_id = 7, .target = "u"},
               R"({"event": "queue_job_added", "timestamp": 12.25, "job_id": 7, "target": "u"})"});
  // False and negative values must survive as set fields: require_ac is written as false and the
  // priority as -1. 1e6 is spelled out as 1000000.0.
  g.push_back({"queue_job_added_full",
               QueueJobAddedRecord{.timestamp = ts, .job_id = 7, .target = "u", .from_history = true,
                                   .priority = -1, .require_ac = false, .when_fast_bps = 1e6,
                                   .start_at = "s"},
               R"({"event": "queue_job_added", "timestamp": 12.25, "job_id": 7, "target": "u", "from_history": true, "priority": -1, "require_ac": false, "when_fast_bps": 1000000.0, "start_at": "s"})"});
  // Small numbers are written without an exponent as well: 1e-7 becomes 0.0000001.
  g.push_back({"queue_job_deferred",
               QueueJobDeferredRecord{.timestamp = ts, .job_id = 1, .reason = "r", .measured_bps = 1e-7},
               R"({"event": "queue_job_deferred", "timestamp": 12.25, "job_id": 1, "reason": "r", "measured_bps": 0.0000001})"});
  g.push_back({"queue_job_started",
               QueueJobStartedRecord{.timestamp = ts, .job_id = 1, .target = "u", .priority = 0, .connections = 16},
               R"({"event": "queue_job_started", "timestamp": 12.25, "job_id": 1, "target": "u", "priority": 0, "connections": 16})"});
  // An empty list still yields its key with [], so a reader can count on finding "jobs".
  g.push_back({"queue_list_empty", QueueListRecord{.timestamp = ts, .jobs = {}},
               R"({"event": "queue_list", "timestamp": 12.25, "jobs": []})"});
  // Inside a job row the rule for unset fields changes: the first job has no start_at,
  // expected_length, filename or error, and all four are written as null. Each row thus has the
  // same keys. The whole-number threshold 0 becomes 0.0, while the byte counts stay integers.
  g.push_back({"queue_list",
               QueueListRecord{.timestamp = ts,
                               .jobs = {QueueJobRow{.id = 1, .target = "u", .status = "queued",
                                                    .priority = 2, .connections = 8,
                                                    .require_ac = true, .when_fast_bps = 0,
                                                    .bytes_downloaded = 0, .out_dir = "/o"},
                                        QueueJobRow{.id = 2, .target = "v", .status = "failed",
                                                    .priority = 0, .connections = 1,
                                                    .require_ac = false, .when_fast_bps = 2.5,
                                                    .start_at = "s", .bytes_downloaded = 3,
                                                    .expected_length = 9, .out_dir = "/p",
                                                    .filename = "f", .error = "e"}}},
               R"({"event": "queue_list", "timestamp": 12.25, "jobs": [{"id": 1, "target": "u", "status": "queued", "priority": 2, "connections": 8, "require_ac": true, "when_fast_bps": 0.0, "start_at": null, "bytes_downloaded": 0, "expected_length": null, "out_dir": "/o", "filename": null, "error": null}, {"id": 2, "target": "v", "status": "failed", "priority": 0, "connections": 1, "require_ac": false, "when_fast_bps": 2.5, "start_at": "s", "bytes_downloaded": 3, "expected_length": 9, "out_dir": "/p", "filename": "f", "error": "e"}]})"});
  g.push_back({"queue_paused", QueuePausedRecord{.timestamp = ts, .paused = json::array({1, 2})},
               R"({"event": "queue_paused", "timestamp": 12.25, "paused": [1, 2]})"});
  g.push_back({"queue_removed", QueueRemovedRecord{.timestamp = ts, .removed = 4},
               R"({"event": "queue_removed", "timestamp": 12.25, "removed": 4})"});
  // The field takes a JSON value and so has two shapes: an array, empty here, or the string "all"
  // in the next row.
  g.push_back({"queue_resumed_bare", QueueResumedRecord{.timestamp = ts, .resumed = json::array()},
               R"({"event": "queue_resumed", "timestamp": 12.25, "resumed": []})"});
  // The flag "all" is written when it is set; the row above leaves it out rather than writing
  // false.
  g.push_back({"queue_resumed_all", QueueResumedRecord{.timestamp = ts, .resumed = "all", .all = true},
               R"({"event": "queue_resumed", "timestamp": 12.25, "resumed": "all", "all": true})"});
  // The doubled braces make an object with the one key x. A single pair of braces would make an
  // array of two elements.
  g.push_back({"resilience_event",
               ResilienceEventRecord{.timestamp = ts, .event_type = "wake", .reason = "r", .detail = {{"x", -2}}},
               R"({"event": "resilience_event", "timestamp": 12.25, "event_type": "wake", "reason": "r", "detail": {"x": -2}})"});
  // Success and exit code appear even in the shortest result; the optional fields of the next row
  // disappear. Compare road_result_failed, which writes the same event with its absent values as
  // null.
  g.push_back({"result_bare", ResultRecord{.timestamp = ts, .success = true, .exit_code = 0},
               R"({"event": "result", "timestamp": 12.25, "success": true, "exit_code": 0})"});
  // The order of the line is fixed by this text: error and exit_code stand in the middle, ahead of
  // target_type, whereas the road's own result puts them last. The two lines cannot share one
  // expected text.
  g.push_back({"result_full",
               ResultRecord{.timestamp = ts, .subcommand = "install", .target = "t",
                            .success = false, .file_path = "/f", .checksum_verified = false,
                            .error = "e", .exit_code = 3, .target_type = "direct",
                            .bytes_downloaded = 100, .duration = 2, .avg_speed_bps = 50,
                            .recycle_count = 1, .audio_format_produced = "mp3",
                            .checksum_algo = "sha256", .checksum_digest = "ab",
                            .adb_synced = true},
               R"({"event": "result", "timestamp": 12.25, "subcommand": "install", "target": "t", "success": false, "file_path": "/f", "checksum_verified": false, "error": "e", "exit_code": 3, "target_type": "direct", "bytes_downloaded": 100, "duration": 2.0, "avg_speed_bps": 50.0, "recycle_count": 1, "audio_format_produced": "mp3", "checksum_algo": "sha256", "checksum_digest": "ab", "adb_synced": true})"});
  // The three unset fields are left out here, while road_target_classified_bare writes them as
  // null under the same event name.
  g.push_back({"target_classified_bare",
               TargetClassifiedRecord{.timestamp = ts, .target = "t", .target_type = "direct", .clean_url = "c"},
               R"({"event": "target_classified", "timestamp": 12.25, "target": "t", "target_type": "direct", "clean_url": "c"})"});
  g.push_back({"target_classified_full",
               TargetClassifiedRecord{.timestamp = ts, .target = "t", .target_type = "direct",
                                      .clean_url = "c", .filename_hint = "f",
                                      .content_length = 42, .accept_ranges = true},
               R"({"event": "target_classified", "timestamp": 12.25, "target": "t", "target_type": "direct", "clean_url": "c", "filename_hint": "f", "content_length": 42, "accept_ranges": true})"});
  g.push_back({"throttle_launchd_plist_generated",
               ThrottleLaunchdPlistGeneratedRecord{.timestamp = ts, .path = "p", .label = "l", .lint = "ok"},
               R"({"event": "throttle_launchd_plist_generated", "timestamp": 12.25, "path": "p", "label": "l", "lint": "ok"})"});
  g.push_back({"checksum_verification_bare",
               ChecksumVerificationRecord{.timestamp = ts, .file = "f", .verified = true, .source = "sidecar"},
               R"({"event": "checksum_verification", "timestamp": 12.25, "file": "f", "verified": true, "source": "sidecar"})"});
  // Setting algorithm, expected and computed puts them between file and verified, and the error
  // goes last, so optional fields take their own places instead of being appended at the end.
  g.push_back({"checksum_verification_full",
               ChecksumVerificationRecord{.timestamp = ts, .file = "f", .algorithm = "md5",
                                          .expected = "a", .computed = "b", .verified = false,
                                          .source = "s", .error = "mismatch"},
               R"({"event": "checksum_verification", "timestamp": 12.25, "file": "f", "algorithm": "md5", "expected": "a", "computed": "b", "verified": false, "source": "s", "error": "mismatch"})"});
  // An exception to leaving out: an unset resilience_event is written as null, while the unset
  // supports_range of the same record is dropped. The mode and the action are enumerators and are
  // written as words.
  g.push_back({"watchdog_action_null",
               WatchdogActionRecord{.timestamp = ts, .cycle = 2, .mode = WatchdogMode::v2,
                                    .action = WatchdogActionType::resilience_recycle,
                                    .reason = "low", .speed_bps = 100, .threshold_bps = 200.5,
                                    .rolling_p90_bps = 0, .connections = 8},
               R"({"event": "watchdog_action", "timestamp": 12.25, "cycle": 2, "mode": "v2", "action": "resilience_recycle", "resilience_event": null, "reason": "low", "speed_bps": 100.0, "threshold_bps": 200.5, "rolling_p90_bps": 0.0, "connections": 8})"});
  // The reason is an empty string and is still written, and so are the rates of zero. This row
  // also fixes the word for the mode "off".
  g.push_back({"watchdog_action_event",
               WatchdogActionRecord{.timestamp = ts, .cycle = 0, .mode = WatchdogMode::off,
                                    .action = WatchdogActionType::single_stream_fallback,
                                    .resilience_event = "wake", .reason = "",
                                    .speed_bps = 0, .threshold_bps = 0, .rolling_p90_bps = 0,
                                    .connections = 1},
               R"({"event": "watchdog_action", "timestamp": 12.25, "cycle": 0, "mode": "off", "action": "single_stream_fallback", "resilience_event": "wake", "reason": "", "speed_bps": 0.0, "threshold_bps": 0.0, "rolling_p90_bps": 0.0, "connections": 1})"});
  // Together with the next row this covers both optional fields: unset, one is null and the other
  // missing; set, supports_range is appended after the connections.
  g.push_back({"ranged_watchdog_action_bare",
               WatchdogActionRecord{.timestamp = ts, .cycle = 1, .mode = WatchdogMode::v1,
                                    .action = WatchdogActionType::tier2_pause_unpause,
                                    .reason = "r", .speed_bps = 1, .threshold_bps = 2,
                                    .rolling_p90_bps = 3, .connections = 4},
               R"({"event": "watchdog_action", "timestamp": 12.25, "cycle": 1, "mode": "v1", "action": "tier2_pause_unpause", "resilience_event": null, "reason": "r", "speed_bps": 1.0, "threshold_bps": 2.0, "rolling_p90_bps": 3.0, "connections": 4})"});
  g.push_back({"ranged_watchdog_action_full",
               WatchdogActionRecord{.timestamp = ts, .cycle = 1, .mode = WatchdogMode::v1,
                                    .action = WatchdogActionType::adjust_connections,
                                    .resilience_event = "stall", .reason = "r",
                                    .speed_bps = 1, .threshold_bps = 2,
                                    .rolling_p90_bps = 3, .connections = 4,
                                    .supports_range = false},
               R"({"event": "watchdog_action", "timestamp": 12.25, "cycle": 1, "mode": "v1", "action": "adjust_connections", "resilience_event": "stall", "reason": "r", "speed_bps": 1.0, "threshold_bps": 2.0, "rolling_p90_bps": 3.0, "connections": 4, "supports_range": false})"});
  // At 1e16 the number comes out as plain digits without ".0", whereas 3 is written as 3.0 and
  // 1e15 in the error row still has the ending. A reader must accept both forms for a rate.
  g.push_back({"when_fast_probe",
               WhenFastProbeRecord{.timestamp = ts, .url = "u", .attempt = 1, .measured_bps = 3,
                                   .threshold_bps = 1e16, .passed = false},
               R"({"event": "when_fast_probe", "timestamp": 12.25, "url": "u", "attempt": 1, "measured_bps": 3.0, "threshold_bps": 10000000000000000, "passed": false})"});
  // The road's own lines: every key present, absent values null.
  g.push_back({"road_progress_bare", RoadProgressRecord{.timestamp = ts, .title = "t"},
               R"({"event": "progress", "timestamp": 12.25, "title": "t", "downloaded_bytes": 0, "total_bytes": null, "percent": 0.0, "speed_bps": 0.0, "eta_seconds": null, "connections": 0, "peer_count": null, "watchdog_state": "", "file_progress": [], "connection_speeds": []})"});
  // Nothing is said about success, so this also fixes its default of false. Counts and rates
  // default to zero, while the path, the audio format and the checksum fields default to null.
  g.push_back({"road_result_failed",
               RoadResultRecord{.timestamp = ts, .target = "u", .target_type = "direct", .error = "e", .exit_code = 1},
               R"({"event": "result", "timestamp": 12.25, "target": "u", "target_type": "direct", "success": false, "file_path": null, "bytes_downloaded": 0, "duration": 0.0, "avg_speed_bps": 0.0, "recycle_count": 0, "audio_format_produced": null, "checksum_verified": null, "checksum_algo": null, "checksum_digest": null, "adb_synced": false, "error": "e", "exit_code": 1})"});
  // Here accept_ranges is null, which tells "not known" apart from a plain false.
  g.push_back({"road_target_classified_bare",
               RoadTargetClassifiedRecord{.timestamp = ts, .target = "x", .target_type = "search", .clean_url = "x"},
               R"({"event": "target_classified", "timestamp": 12.25, "target": "x", "target_type": "search", "clean_url": "x", "filename_hint": null, "content_length": null, "accept_ranges": null})"});
  // The members of the properties are written under display names, such as "Resolved URL" for
  // resolved_url. An unset filename hint is left out, not written as null as in the road's
  // records.
  g.push_back({"info_row_bare",
               InfoRow{.timestamp = ts, .target = "x", .properties = {.classification = "SEARCH", .resolved_url = "x"}},
               R"({"event": "info", "timestamp": 12.25, "target": "x", "properties": {"Classification": "SEARCH", "Resolved URL": "x"}})"});
  g.push_back({"info_row_hint",
               InfoRow{.timestamp = ts, .target = "h/a.iso",
                       .properties = {.classification = "DIRECT", .resolved_url = "h/a.iso", .filename_hint = "a.iso"}},
               R"({"event": "info", "timestamp": 12.25, "target": "h/a.iso", "properties": {"Classification": "DIRECT", "Resolved URL": "h/a.iso", "Filename Hint": "a.iso"}})"});
  // The argument must repeat the record's event name, since the expected line is built from it. No
  // row is filled in, so the line consists of the defaults.
  g.push_back({"doctor_event_diagnose", DoctorEvent{.event = "diagnose", .timestamp = ts, .version = "1.0.0"},
               doctor_event_line("diagnose")});
  return g;
}

TEST(EventJson, GoldenLinesOfEveryKind) {
  const std::vector<Golden> table = golden_lines();
  // One flag for each alternative of the variant, sized at compile time so that it grows with the
  // type.
  std::vector<bool> kinds_seen(std::variant_size_v<EventRecord>, false);
  for (const Golden& g : table) {
    SCOPED_TRACE(g.name);
    // index() gives the position of the record's type, so rows that differ only in event name or
    // fields set the same flag. It is set before the comparison: a wrong line is reported as such
    // and not also as a missing kind.
    kinds_seen[g.record.index()] = true;
    // The writer ends the line itself; the table leaves the line feed out, so it is added here.
    EXPECT_EQ(event_to_json_line(g.record, no_secrets()), g.line + "\n");
  }
  for (std::size_t i = 0; i < kinds_seen.size(); ++i) {
    EXPECT_TRUE(kinds_seen[i]) << "record kind " << i << " has no golden line";
  }
}

TEST(EventJson, TimestampForms) {
  struct Case {
    double ts;
    const char* text;
  };
  // A whole number gets ".0" and the milliseconds come out without binary noise such as further
  // digits after .123. Negative zero keeps its sign, although it compares equal to 0.0.
  for (const Case& c : {Case{12, "12.0"}, Case{0, "0.0"}, Case{1700000000.123, "1700000000.123"},
                        Case{-0.0, "-0.0"}}) {
    const std::string line =
        event_to_json_line(HostsResetRecord{.timestamp = c.ts, .cleared = 0}, no_secrets());
    EXPECT_EQ(line, std::string(R"({"event": "hosts_reset", "timestamp": )") + c.text +
                        R"(, "cleared": 0})" "\n");
  }
}

TEST(EventJson, StoredEventNameIsWritten) {
  // Kinds that share a shape differ only in the stored name.
  AuthChangeRecord r{.timestamp = 1, .service = "hf", .success = false};
  // The stored name is free text and is not checked against the known events: a name from no table
  // is written as it stands.
  r.event = "custom";
  EXPECT_EQ(event_to_json_line(r, no_secrets()),
            R"({"event": "custom", "timestamp": 1.0, "service": "hf", "success": false})" "\n");
}

TEST(EventJson, StringEscapesInValues) {
  // Characters of two, three and four bytes, two control characters, DEL, and the characters with
  // a meaning in JSON. The slash after \x7F also ends that escape, which would otherwise swallow a
  // following hex digit.
  const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x01\x0B\x7F/\t\"\\";
  const std::string line = event_to_json_line(
      ErrorRecord{.timestamp = 1, .message = text}, no_secrets());
  EXPECT_EQ(line,
            R"({"event": "error", "timestamp": 1.0, "message": "\u00e9\u20ac\ud83d\ude00\u0001\u000b)"
            "\x7F"
            R"(/\t\"\\"})"
            "\n");
}

TEST(EventJson, SensitiveKeysInsideJsonValuesAtAnyDepth) {
  // Masking goes by the key: "Cookie" loses its whole object and not just a string, at any depth.
  // "passes" and "author" are near misses that must stay readable. The last key itself carries a
  // secret, so both the part after "=" and the value are masked.
  const json config = {
      {"github_token", "ghp_abc"},
      {"nested", {{"list", json::array({{{"Cookie", {{"a", 1}}}}, {{"passes", 3}}})}}},
      {"author", "me"},
      {"token=abc", 1},
  };
  // No secret values are given, so what is masked below is masked because of its key alone.
  const std::string line =
      event_to_json_line(ConfigRecord{.timestamp = 1, .config = config}, no_secrets());
  EXPECT_EQ(line,
            R"({"event": "config", "timestamp": 1.0, "config": {"author": "me", "github_token": "***REDACTED***", "nested": {"list": [{"Cookie": "***REDACTED***"}, {"passes": 3}]}, "token=***REDACTED***": "***REDACTED***"}})"
            "\n");
}

TEST(EventJson, SecretRegisteredBetweenLinesIsMaskedFromTheNextLine) {
  const ErrorRecord record{.timestamp = 1, .message = "failed for key s3cr3t-value"};
  const EnvSnapshot env;
  // Each line gets a redactor built from a snapshot taken at that moment; this one is taken before
  // the secret is registered.
  const std::string before = event_to_json_line(record, build_redactor(registered_secrets_snapshot(), env));
  register_secret("s3cr3t-value");
  const std::string after = event_to_json_line(record, build_redactor(registered_secrets_snapshot(), env));
  // The value was still readable here, which proves that the registration, and not the wording of
  // the message, causes the mask below.
  EXPECT_NE(before.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(after,
            R"({"event": "error", "timestamp": 1.0, "message": "failed for key ***REDACTED***"})" "\n");
  // The default line writer sees the registry as well.
  EXPECT_EQ(event_to_json_line(record), after);
}

TEST(EventJson, WatchdogActionWordsAreNeverMasked) {
  // Fixed keys come out exactly as plain entries; the mode and action words
  // are never masked even when they equal a registered secret.
  register_secret("resilience_recycle");
  // The same word stands in two places: as the action, where it must survive for readers that
  // switch on it, and as the reason, where it is free text and gets masked. The fields not set
  // here also fix the defaults, such as mode v1.
  const std::string line = event_to_json_line(
      WatchdogActionRecord{.timestamp = 2, .action = WatchdogActionType::resilience_recycle,
                           .reason = "resilience_recycle", .supports_range = true},
      build_redactor(registered_secrets_snapshot(), EnvSnapshot{}));
  EXPECT_EQ(line,
            R"({"event": "watchdog_action", "timestamp": 2.0, "cycle": 0, "mode": "v1", "action": "resilience_recycle", "resilience_event": null, "reason": "***REDACTED***", "speed_bps": 0.0, "threshold_bps": 0.0, "rolling_p90_bps": 0.0, "connections": 0, "supports_range": true})"
            "\n");
}

TEST(DoctorRows, NestedRowsWithNulls) {
  RedactingSerializer s(no_secrets());
  // The order matters: the object is opened before the writer adds entries and closed before the
  // buffer is read, or the text would lack a brace.
  s.begin_object();
  ObjectWriter w(s);
  const auto entry = [&](std::string_view key, const auto& row) {
    // begin_entry may refuse an entry, and then no value may follow, or the output would hold a
    // value without its place.
    if (w.begin_entry(key)) write_field_value(s, row);
  };
  entry("tool", ToolRow{.available = false, .fix = "install it"});
  entry("github", AuthRow{.service = "github", .label = "GitHub API", .configured = true,
                          .source = "env"});
  // An unset fix is null in a component row, whereas a tool row has an empty string. The two row
  // types look alike but are not interchangeable for a reader.
  entry("ffmpeg", ComponentRow{.status = "ready", .detail = "6.0"});
  UtilitiesRow utilities;
  // Just the last utility is filled; the six before it must still appear, each in the absent form
  // and in their fixed order.
  utilities.xattr = ToolRow{.available = true, .path = "/usr/bin/xattr", .fix = ""};
  entry("macos_utilities", utilities);
  s.end_object();
  const std::string absent = R"({"available": false, "path": null, "fix": ""})";
  EXPECT_EQ(s.buffer(),
            R"({"tool": {"available": false, "path": null, "fix": "install it"}, )"
            R"("github": {"service": "github", "label": "GitHub API", "configured": true, "source": "env"}, )"
            R"("ffmpeg": {"status": "ready", "detail": "6.0", "fix": null}, "macos_utilities": {)"
            R"("caffeinate": )" + absent + R"(, "scutil": )" + absent + R"(, "pmset": )" + absent +
            R"(, "security": )" + absent + R"(, "codesign": )" + absent + R"(, "spctl": )" + absent +
            R"(, "xattr": {"available": true, "path": "/usr/bin/xattr", "fix": ""}}})");
}

TEST(DoctorRows, ComponentsKeepTheirOrderAndTheirKeysAreTested) {
  RedactingSerializer s(no_secrets());
  // The rows keep the order given. A sorted JSON object would put "Bun" first, as capitals sort
  // before small letters, so this order shows that the rows are not turned into one.
  write_field_value(s, ComponentRows{{"zsh", ComponentRow{.status = "ready", .detail = "5.9"}},
                                     {"api_token", ComponentRow{.status = "missing"}},
                                     {"Bun", ComponentRow{.status = "optional_missing", .fix = "get it"}}});
  // The name api_token counts as sensitive, so its whole row gives way to the mask although it
  // holds nothing but a status. The row for "Bun" shows the defaults: an unset detail is an empty
  // string, and a set fix replaces the null.
  EXPECT_EQ(s.buffer(),
            R"({"zsh": {"status": "ready", "detail": "5.9", "fix": null}, "api_token": "***REDACTED***", )"
            R"("Bun": {"status": "optional_missing", "detail": "", "fix": "get it"}})");
}

TEST(UnixTime, RoundsToMillisecondsAndStopsAtTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // A clock set before 1970 gives 0.0 and not -5.0, so timestamps do not go negative.
  EXPECT_EQ(unix_time_seconds_at(epoch - seconds(5)), 0.0);
  // 123400 microseconds are 123.4 milliseconds, which round down to 123 and give the .123 of the
  // expected value.
  EXPECT_EQ(unix_time_seconds_at(epoch + seconds(1700000000) + microseconds(123400)),
            1700000000.123);
  // Rounding can carry into the seconds: 12.9996 s are 12999.6 ms, which round to 13000 ms and so
  // to 13.0. Cutting off instead would give 12.999.
  EXPECT_EQ(unix_time_seconds_at(epoch + seconds(12) + microseconds(999600)), 13.0);
  const double now = unix_time_seconds();
  // Rounding a second time must change nothing, which holds only if the value was already on a
  // whole millisecond. The check works for any time of the run.
  EXPECT_EQ(now, std::nearbyint(now * 1000.0) / 1000.0);
  // Zero would pass the check above as well; this lower bound shows that the real clock was read.
  EXPECT_GT(now, 1.6e9);
}

}  // namespace
}  // namespace korvel
