#include "app/transfer_lines.h"

#include <limits>

#include <fmt/format.h>

#include "app/transfer_rounding.h"
#include "core/rate.h"
#include "core/text.h"
#include "events/json_writer.h"
#include "events/redaction.h"

namespace korvel {
namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::int32_t clamped_connections(std::int64_t cli_connections) {
  const auto as_i32 = static_cast<std::int32_t>(cli_connections);  // taken as 32 bits
  return as_i32 < 1 ? 1 : (as_i32 > 16 ? 16 : as_i32);
}

void write_empty_array(ObjectWriter& w, std::string_view key) {
  w.write_array_field(key, [](RedactingSerializer&) {});
}

}  // namespace

std::string watchdog_state_text(const KRVConfig& config, std::int64_t cli_connections) {
  const std::string mode = ascii_lower(trim_unicode(config.watchdog));
  if (mode == "off") return "Watchdog: Off";
  double floor = 0.0;
  if (config.anti_throttle) {
    Result<ByteRate> parsed = parse_rate_str(*config.anti_throttle);
    if (parsed) floor = *parsed;
  }
  return fmt::format("Watchdog {}: <{} (cycles: 0, {} streams)", mode == "v1" ? "v1" : "v2",
                     format_rate(floor), cli_connections);
}

std::string closing_progress_line(const ClosingProgress& p) {
  const std::uint64_t downloaded = std::min(p.first.downloaded_bytes, kI64Max);
  std::optional<std::int64_t> total;
  if (p.first.total_bytes && *p.first.total_bytes <= kI64Max) {
    total = static_cast<std::int64_t>(*p.first.total_bytes);
  }
  const double speed = static_cast<double>(p.first.speed_bps);
  double percent = 0.0;
  std::optional<double> eta;
  if (total && *total > 0) {
    const double t = static_cast<double>(*total);
    percent = round_decimals(static_cast<double>(downloaded) * 100.0 / t, 2);
    if (p.first.speed_bps != 0) {
      const std::uint64_t ut = static_cast<std::uint64_t>(*total);
      const double remaining = ut > downloaded ? static_cast<double>(ut - downloaded) : 0.0;
      eta = round_decimals(remaining / speed, 1);
    }
  }

  RedactingSerializer out(current_redactor());
  out.begin_object();
  ObjectWriter w(out);
  w.write_str_field("event", "progress");
  w.write_f64_field("timestamp", p.timestamp);
  w.write_str_field("title", p.title);
  w.write_i64_field("downloaded_bytes", static_cast<std::int64_t>(downloaded));
  w.write_opt_i64_field("total_bytes", total);
  w.write_f64_field("percent", percent);
  w.write_f64_field("speed_bps", round_decimals(speed, 2));
  w.write_opt_f64_field("eta_seconds", eta);
  w.write_i32_field("connections", clamped_connections(p.cli_connections));
  w.write_opt_i32_field("peer_count", std::nullopt);
  w.write_str_field("watchdog_state", p.watchdog_state);
  write_empty_array(w, "file_progress");
  write_empty_array(w, "connection_speeds");
  out.end_object();
  return std::move(out).take() + "\n";
}

std::string direct_result_line(const DirectResult& r) {
  RedactingSerializer out(current_redactor());
  out.begin_object();
  ObjectWriter w(out);
  w.write_str_field("event", "result");
  w.write_f64_field("timestamp", r.timestamp);
  w.write_str_field("target", r.target);
  w.write_str_field("target_type", r.target_type);
  w.write_bool_field("success", r.success);
  w.write_opt_str_field("file_path", r.file_path);
  w.write_i64_field("bytes_downloaded", r.bytes_downloaded);
  w.write_f64_field("duration", round_decimals(r.duration, 3));
  w.write_f64_field("avg_speed_bps", round_decimals(r.avg_speed_bps, 2));
  w.write_i32_field("recycle_count", 0);
  w.write_opt_str_field("audio_format_produced", std::nullopt);
  w.write_opt_bool_field("checksum_verified", std::nullopt);
  w.write_opt_str_field("checksum_algo", std::nullopt);
  w.write_opt_str_field("checksum_digest", std::nullopt);
  w.write_bool_field("adb_synced", r.adb_synced);
  w.write_opt_str_field("error", r.error);
  w.write_i32_field("exit_code", r.exit_code);
  out.end_object();
  return std::move(out).take() + "\n";
}

}  // namespace korvel
