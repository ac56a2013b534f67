#include "events/event_json.h"

#include "events/json_writer.h"
#include "events/redaction.h"

namespace korvel {
namespace {

// Optional fields that are left out of the line when absent.
void put_if(ObjectWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.write_str_field(key, *v);
}
void put_if(ObjectWriter& w, std::string_view key, std::optional<bool> v) {
  if (v) w.write_bool_field(key, *v);
}
void put_if(ObjectWriter& w, std::string_view key, std::optional<double> v) {
  if (v) w.write_f64_field(key, *v);
}
void put_if(ObjectWriter& w, std::string_view key, std::optional<std::int32_t> v) {
  if (v) w.write_i32_field(key, *v);
}
void put_if(ObjectWriter& w, std::string_view key, std::optional<std::int64_t> v) {
  if (v) w.write_i64_field(key, *v);
}
void put_if(ObjectWriter& w, std::string_view key, const std::optional<JsonValue>& v) {
  if (v) w.write_json_value_field(key, *v);
}

void fields(ObjectWriter& w, const ApiServerStartedRecord& r) {
  w.write_str_field("host", r.host);
  w.write_u16_field("port", r.port);
}

template <class R>
  requires std::same_as<R, AuthSetRecord> || std::same_as<R, AuthRemoveRecord>
void fields(ObjectWriter& w, const R& r) {
  w.write_str_field("service", r.service);
  w.write_bool_field("success", r.success);
}

void fields(ObjectWriter& w, const AuthStatusRecord& r) {
  w.write_json_value_field("services", r.services);
}

void fields(ObjectWriter& w, const BenchRecord& r) {
  w.write_str_field("url", r.url);
  w.write_f64_field("duration_limit_sec", r.duration_limit_sec);
  w.write_json_value_field("results", r.results);
}

void fields(ObjectWriter& w, const CleanRecord& r) {
  w.write_str_field("directory", r.directory);
  w.write_str_list_field("removed", r.removed);
}

template <class R>
  requires std::same_as<R, ConfigRecord> || std::same_as<R, ConfigResetRecord>
void fields(ObjectWriter& w, const R& r) {
  w.write_json_value_field("config", r.config);
}

void fields(ObjectWriter& w, const ConfigUpdatedRecord& r) {
  w.write_str_field("key", r.key);
  w.write_json_value_field("value", r.value);
}

void fields(ObjectWriter& w, const DeferredRecord& r) {
  w.write_str_field("reason", r.reason);
  put_if(w, "start_at", r.start_at);
  put_if(w, "wait_seconds", r.wait_seconds);
}

template <class R>
  requires std::same_as<R, DoctorRecord> || std::same_as<R, DiagnoseRecord>
void fields(ObjectWriter& w, const R& r) {
  put_if(w, "version", r.version);
  put_if(w, "ytdlp", r.ytdlp);
  put_if(w, "ytdlp_ejs", r.ytdlp_ejs);
  put_if(w, "auth", r.auth);
  put_if(w, "macos_utilities", r.macos_utilities);
  put_if(w, "core_tools", r.core_tools);
  put_if(w, "fixes", r.fixes);
}

void fields(ObjectWriter& w, const ErrorRecord& r) {
  w.write_str_field("message", r.message);
  put_if(w, "reason", r.reason);
  put_if(w, "status_code", r.status_code);
  put_if(w, "target", r.target);
  put_if(w, "measured_bps", r.measured_bps);
  put_if(w, "threshold_bps", r.threshold_bps);
}

void fields(ObjectWriter& w, const HashesRecord& r) {
  w.write_str_field("file", r.file);
  w.write_str_field("filename", r.filename);
  w.write_i64_field("size", r.size);
  w.write_f64_field("duration", r.duration);
  w.write_json_value_field("hashes", r.hashes);
}

void fields(ObjectWriter& w, const HistoryRecord& r) {
  w.write_json_value_field("entries", r.entries);
  w.write_u64_field("count", r.count);
  put_if(w, "search", r.search);
  put_if(w, "target_type", r.target_type);
  put_if(w, "success", r.success);
}

void fields(ObjectWriter& w, const HookErrorRecord& r) {
  w.write_str_field("hook", r.hook);
  w.write_str_field("error", r.error);
}

void fields(ObjectWriter& w, const HookExecutedRecord& r) {
  w.write_str_field("hook", r.hook);
  w.write_bool_field("success", r.success);
}

void fields(ObjectWriter& w, const HookFailedRecord& r) {
  w.write_str_field("hook", r.hook);
  w.write_i32_field("exit_code", r.exit_code);
  put_if(w, "stderr", r.stderr_text);
}

void fields(ObjectWriter& w, const HookTimeoutRecord& r) {
  w.write_str_field("hook", r.hook);
  w.write_f64_field("timeout_seconds", r.timeout_seconds);
}

void fields(ObjectWriter& w, const HostsResetRecord& r) { w.write_u64_field("cleared", r.cleared); }

void fields(ObjectWriter& w, const InfoRecord& r) {
  w.write_str_field("target", r.target);
  w.write_json_value_field("properties", r.properties);
}

void fields(ObjectWriter& w, const InstallSecurityCheckRecord& r) {
  w.write_str_field("file", r.file);
  w.write_bool_field("codesign_valid", r.codesign_valid);
  w.write_str_field("codesign_detail", r.codesign_detail);
  w.write_bool_field("gatekeeper_accepted", r.gatekeeper_accepted);
  w.write_str_field("gatekeeper_detail", r.gatekeeper_detail);
  w.write_bool_field("verified_by_krv", r.verified_by_krv);
}

void fields(ObjectWriter& w, const InterruptedRecord& r) {
  w.write_str_field("signal", r.signal);
  w.write_i32_field("exit_code", r.exit_code);
}

void fields(ObjectWriter& w, const LaunchdPlistGeneratedRecord& r) {
  w.write_str_field("path", r.path);
  w.write_str_field("label", r.label);
  w.write_str_field("logs_dir", r.logs_dir);
  w.write_str_field("lint", r.lint);
}

void fields(ObjectWriter& w, const MirrorDroppedRecord& r) {
  w.write_str_field("mirror_url", r.mirror_url);
  w.write_i32_field("failures", r.failures);
  w.write_str_field("reason", r.reason);
}

void fields(ObjectWriter& w, const MirrorRejectedRecord& r) {
  w.write_str_field("mirror_url", r.mirror_url);
  w.write_str_field("reason", r.reason);
  w.write_i64_field("expected_length", r.expected_length);
  w.write_i64_field("mirror_length", r.mirror_length);
}

void fields(ObjectWriter& w, const NetprobeRecord& r) {
  w.write_str_field("url", r.url);
  w.write_str_field("host", r.host);
  w.write_bool_field("supports_range", r.supports_range);
  w.write_bool_field("ipv6_DNS", r.ipv6_DNS);
  w.write_str_field("throttle_class", r.throttle_class);
  w.write_i32_field("recommended_connections", r.recommended_connections);
  w.write_str_field("recommended_action", r.recommended_action);
  w.write_str_field("verdict", r.verdict);
  w.write_bool_field("http3_supported", r.http3_supported);
  w.write_str_field("http3_detail", r.http3_detail);
  w.write_bool_field("passes", r.passes);
}

void fields(ObjectWriter& w, const ProfilesRecord& r) {
  w.write_json_value_field("profiles", r.profiles);
  w.write_u64_field("count", r.count);
}

void fields(ObjectWriter& w, const ProfilesResetRecord& r) {
  w.write_str_field("host", r.host);
  w.write_u64_field("cleared", r.cleared);
}

void fields(ObjectWriter& w, const ProgressRecord& r) {
  w.write_str_field("title", r.title);
  w.write_i64_field("downloaded_bytes", r.downloaded_bytes);
  put_if(w, "total_bytes", r.total_bytes);
  put_if(w, "percent", r.percent);
  put_if(w, "speed_bps", r.speed_bps);
  put_if(w, "eta_seconds", r.eta_seconds);
  put_if(w, "connections", r.connections);
  put_if(w, "peer_count", r.peer_count);
  put_if(w, "watchdog_state", r.watchdog_state);
  put_if(w, "file_progress", r.file_progress);
  put_if(w, "connection_speeds", r.connection_speeds);
}

void fields(ObjectWriter& w, const QueueCrashRecoveredRecord& r) {
  w.write_u64_field("recovered_count", r.recovered_count);
}

void fields(ObjectWriter& w, const QueueJobAddedRecord& r) {
  w.write_i64_field("job_id", r.job_id);
  w.write_str_field("target", r.target);
  put_if(w, "from_history", r.from_history);
  put_if(w, "priority", r.priority);
  put_if(w, "require_ac", r.require_ac);
  put_if(w, "when_fast_bps", r.when_fast_bps);
  put_if(w, "start_at", r.start_at);
}

void fields(ObjectWriter& w, const QueueJobDeferredRecord& r) {
  w.write_i64_field("job_id", r.job_id);
  w.write_str_field("reason", r.reason);
  put_if(w, "start_at", r.start_at);
  put_if(w, "measured_bps", r.measured_bps);
  put_if(w, "threshold_bps", r.threshold_bps);
}

void fields(ObjectWriter& w, const QueueJobStartedRecord& r) {
  w.write_i64_field("job_id", r.job_id);
  w.write_str_field("target", r.target);
  w.write_i64_field("priority", r.priority);
  w.write_i32_field("connections", r.connections);
}

void job_fields(ObjectWriter& w, const QueueJobRow& job) {
  w.write_i64_field("id", job.id);
  w.write_str_field("target", job.target);
  w.write_str_field("status", job.status);
  w.write_i64_field("priority", job.priority);
  w.write_i64_field("connections", job.connections);
  w.write_bool_field("require_ac", job.require_ac);
  w.write_f64_field("when_fast_bps", job.when_fast_bps);
  w.write_opt_str_field("start_at", job.start_at);
  w.write_i64_field("bytes_downloaded", job.bytes_downloaded);
  w.write_opt_i64_field("expected_length", job.expected_length);
  w.write_str_field("out_dir", job.out_dir);
  w.write_opt_str_field("filename", job.filename);
  w.write_opt_str_field("error", job.error);
}

void fields(ObjectWriter& w, const QueueListRecord& r) {
  w.write_array_field("jobs", [&](RedactingSerializer& s) {
    for (std::size_t i = 0; i < r.jobs.size(); ++i) {
      if (i > 0) s.append_raw(", ");
      s.begin_object();
      ObjectWriter job(s);
      job_fields(job, r.jobs[i]);
      s.end_object();
    }
  });
}

void fields(ObjectWriter& w, const QueuePausedRecord& r) {
  w.write_json_value_field("paused", r.paused);
}

void fields(ObjectWriter& w, const QueueRemovedRecord& r) { w.write_u64_field("removed", r.removed); }

void fields(ObjectWriter& w, const QueueResumedRecord& r) {
  w.write_json_value_field("resumed", r.resumed);
  put_if(w, "all", r.all);
}

void fields(ObjectWriter& w, const ResilienceEventRecord& r) {
  w.write_str_field("event_type", r.event_type);
  w.write_str_field("reason", r.reason);
  w.write_json_value_field("detail", r.detail);
}

void fields(ObjectWriter& w, const ResultRecord& r) {
  put_if(w, "subcommand", r.subcommand);
  put_if(w, "target", r.target);
  w.write_bool_field("success", r.success);
  put_if(w, "file_path", r.file_path);
  put_if(w, "checksum_verified", r.checksum_verified);
  put_if(w, "error", r.error);
  w.write_i32_field("exit_code", r.exit_code);
  put_if(w, "target_type", r.target_type);
  put_if(w, "bytes_downloaded", r.bytes_downloaded);
  put_if(w, "duration", r.duration);
  put_if(w, "avg_speed_bps", r.avg_speed_bps);
  put_if(w, "recycle_count", r.recycle_count);
  put_if(w, "audio_format_produced", r.audio_format_produced);
  put_if(w, "checksum_algo", r.checksum_algo);
  put_if(w, "checksum_digest", r.checksum_digest);
  put_if(w, "adb_synced", r.adb_synced);
}

void fields(ObjectWriter& w, const TargetClassifiedRecord& r) {
  w.write_str_field("target", r.target);
  w.write_str_field("target_type", r.target_type);
  w.write_str_field("clean_url", r.clean_url);
  put_if(w, "filename_hint", r.filename_hint);
  put_if(w, "content_length", r.content_length);
  put_if(w, "accept_ranges", r.accept_ranges);
}

void fields(ObjectWriter& w, const ThrottleLaunchdPlistGeneratedRecord& r) {
  w.write_str_field("path", r.path);
  w.write_str_field("label", r.label);
  w.write_str_field("lint", r.lint);
}

void fields(ObjectWriter& w, const ChecksumVerificationRecord& r) {
  w.write_str_field("file", r.file);
  put_if(w, "algorithm", r.algorithm);
  put_if(w, "expected", r.expected);
  put_if(w, "computed", r.computed);
  w.write_bool_field("verified", r.verified);
  w.write_str_field("source", r.source);
  put_if(w, "error", r.error);
}

void fields(ObjectWriter& w, const WatchdogActionRecord& r) {
  w.write_i64_field("cycle", r.cycle);
  w.write_enum_field("mode", to_text(r.mode));
  w.write_enum_field("action", to_text(r.action));
  w.write_opt_str_field("resilience_event", r.resilience_event);
  w.write_str_field("reason", r.reason);
  w.write_f64_field("speed_bps", r.speed_bps);
  w.write_f64_field("threshold_bps", r.threshold_bps);
  w.write_f64_field("rolling_p90_bps", r.rolling_p90_bps);
  w.write_i32_field("connections", r.connections);
}

void fields(ObjectWriter& w, const WhenFastProbeRecord& r) {
  w.write_str_field("url", r.url);
  w.write_i32_field("attempt", r.attempt);
  w.write_f64_field("measured_bps", r.measured_bps);
  w.write_f64_field("threshold_bps", r.threshold_bps);
  w.write_bool_field("passed", r.passed);
}

// The ranged form is written as a map: every key passes through the key
// writer first. For its fixed keys the bytes equal those of plain entries.
void write_ranged_watchdog_action(RedactingSerializer& s, const RangedWatchdogActionRecord& r) {
  ObjectWriter w(s);
  if (w.begin_map_entry("event")) s.write_scrubbed_string(r.event);
  if (w.begin_map_entry("timestamp")) s.write_json_number(r.timestamp);
  if (w.begin_map_entry("cycle")) s.write_i64(r.cycle);
  if (w.begin_map_entry("mode")) s.write_json_string(to_text(r.mode));
  if (w.begin_map_entry("action")) s.write_json_string(to_text(r.action));
  if (w.begin_map_entry("resilience_event")) {
    if (r.resilience_event) {
      s.write_scrubbed_string(*r.resilience_event);
    } else {
      s.write_null();
    }
  }
  if (w.begin_map_entry("reason")) s.write_scrubbed_string(r.reason);
  if (w.begin_map_entry("speed_bps")) s.write_json_number(r.speed_bps);
  if (w.begin_map_entry("threshold_bps")) s.write_json_number(r.threshold_bps);
  if (w.begin_map_entry("rolling_p90_bps")) s.write_json_number(r.rolling_p90_bps);
  if (w.begin_map_entry("connections")) s.write_i64(r.connections);
  if (r.supports_range && w.begin_map_entry("supports_range")) s.write_bool(*r.supports_range);
}

}  // namespace

void serialize_event(const EventRecord& record, RedactingSerializer& out) {
  out.begin_object();
  std::visit(
      [&out](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, RangedWatchdogActionRecord>) {
          write_ranged_watchdog_action(out, r);
        } else {
          ObjectWriter w(out);
          w.write_str_field("event", r.event);
          w.write_f64_field("timestamp", r.timestamp);
          fields(w, r);
        }
      },
      record);
  out.end_object();
}

std::string event_to_json_line(const EventRecord& record, const Redactor& redactor) {
  RedactingSerializer out(redactor);
  serialize_event(record, out);
  std::string line = std::move(out).take();
  line += '\n';
  return line;
}

std::string event_to_json_line(const EventRecord& record) {
  return event_to_json_line(record, current_redactor());
}

}  // namespace korvel
