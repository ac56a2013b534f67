/*
 * Pure conversions from the outcome of a transfer to the records that are printed or stored.
 * Values are narrowed to signed 64 bits, rounded or masked here, so callers pass them raw. The
 * JSON records are rounded, while the text record and the history row keep full precision.
 */
#include "app/transfer_lines.h"

#include <limits>

#include <fmt/format.h>

#include "app/transfer_rounding.h"
#include "core/rate.h"
#include "core/text.h"
#include "core/url.h"

namespace korvel {
namespace {

// The narrowing comes before the range check, so the low 32 bits decide: 0 gives 1, 40 gives 16,
// and 4294967298 gives 2.
std::int32_t clamped_connections(std::int64_t cli_connections) {
  const auto as_i32 = static_cast<std::int32_t>(cli_connections);  // taken as 32 bits
  return as_i32 < 1 ? 1 : (as_i32 > 16 ? 16 : as_i32);
}

}  // namespace

std::string watchdog_state_text(const KRVConfig& config, std::int64_t cli_connections) {
  const std::string mode = ascii_lower(trim_unicode(config.watchdog));
  if (mode == "off") return "Watchdog: Off";
  // A missing or unreadable rate leaves the floor at 0 instead of failing. The stream count in the
  // text is the command line's number, not the clamped one.
  double floor = 0.0;
  if (config.anti_throttle) {
    Result<ByteRate> parsed = parse_rate_str(*config.anti_throttle);
    if (parsed) floor = *parsed;
  }
  return fmt::format("Watchdog {}: <{} (cycles: 0, {} streams)", mode == "v1" ? "v1" : "v2",
                     format_rate(floor), cli_connections);
}

RoadProgressRecord closing_progress_record(const ClosingProgress& p) {
  // Capped so that the later cast to a signed 64-bit value cannot turn negative. A total above
  // that limit is dropped instead, and the percentage then stays 0 with no remaining time.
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
    // For example, 250 of 1000 bytes at 100 bytes per second gives 25.0 percent and 7.5 seconds
    // left. The total was checked to be above zero, so the division is defined.
    percent = round_decimals(static_cast<double>(downloaded) * 100.0 / t, 2);
    if (p.first.speed_bps != 0) {
      const std::uint64_t ut = static_cast<std::uint64_t>(*total);
      // The subtraction is unsigned and would wrap if more bytes arrived than the total announced;
      // that case counts as nothing remaining. The percentage is not capped and can pass 100.
      const double remaining = ut > downloaded ? static_cast<double>(ut - downloaded) : 0.0;
      eta = round_decimals(remaining / speed, 1);
    }
  }

  return RoadProgressRecord{.timestamp = p.timestamp,
                            .title = p.title,
                            .downloaded_bytes = static_cast<std::int64_t>(downloaded),
                            .total_bytes = total,
                            .percent = percent,
                            .speed_bps = round_decimals(speed, 2),
                            .eta_seconds = eta,
                            .connections = clamped_connections(p.cli_connections),
                            .watchdog_state = p.watchdog_state};
}

// The timestamp comes from the caller, so this function reads no clock and the same input gives
// the same record.
RoadResultRecord direct_result_record(const TargetResult& r, double timestamp) {
  return RoadResultRecord{.timestamp = timestamp,
                          .target = masked_url_text(r.target),
                          .target_type = r.target_type,
                          .success = r.success,
                          .file_path = r.file_path,
                          .bytes_downloaded = r.bytes_downloaded,
                          .duration = round_decimals(r.duration, 3),
                          .avg_speed_bps = round_decimals(r.avg_speed_bps, 2),
                          .adb_synced = false,
                          .error = r.error,
                          .exit_code = r.exit_code};
}

ResultRecord text_result_record(const TargetResult& r) {
  ResultRecord record;
  record.subcommand = "download";
  record.target = masked_url_text(r.target);
  // The path is appended after masking, and only when there is one and the transfer succeeded.
  if (r.success && r.name_changed && r.file_path) *record.target += " \u2014 saved as " + *r.file_path;
  record.success = r.success;
  record.file_path = r.file_path;
  record.error = r.error;
  record.exit_code = r.exit_code;
  record.target_type = r.target_type;
  record.bytes_downloaded = r.bytes_downloaded;
  record.duration = r.duration;
  record.avg_speed_bps = r.avg_speed_bps;
  record.recycle_count = 0;
  record.adb_synced = false;
  return record;
}

// Success is written as true without looking at the result, so callers must pass successful
// transfers only.
HistoryEntry history_entry(const TargetResult& r) {
  HistoryEntry entry;
  entry.target = masked_url_text(r.target);
  entry.type = r.target_type;
  entry.filename = utf8_lossy(r.dest.filename().string());
  entry.path = utf8_lossy(r.dest.string());
  entry.size = r.bytes_downloaded;
  entry.duration = r.duration;
  entry.success = true;
  entry.adb = false;  // no push runs on this road
  return entry;
}

}  // namespace korvel
