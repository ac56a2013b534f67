/*
 * Builds the engine's transfer options from the configuration, the local hour and the caller's
 * host and connection count. Out-of-range or unreadable settings are replaced by usable values
 * instead of being reported. The network identity is left unset for the caller to fill in.
 */
#include "app/transfer_options.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/rate.h"
#include "core/text.h"
#include "platform/clock.h"

namespace korvel {
namespace {

// Case and surrounding space are ignored, and any word other than "off" or "v1" selects v2.
WatchdogMode mode_from_config(std::string_view text) {
  const std::string word = ascii_lower(trim_unicode(text));
  if (word == "off") return WatchdogMode::off;
  if (word == "v1") return WatchdogMode::v1;
  return WatchdogMode::v2;
}

double floor_from_config(const KRVConfig& config, double caller_floor) {
  if (!config.anti_throttle) return caller_floor;
  Result<ByteRate> parsed = parse_rate_str(*config.anti_throttle);
  if (!parsed) return caller_floor;
  // A caller floor that is not a number yields the parsed value.
  if (std::isnan(caller_floor)) return *parsed;
  // The higher floor wins. The NaN case is handled before this because std::max would return a NaN
  // first argument.
  return std::max(caller_floor, *parsed);
}

}  // namespace

TransferOptions transfer_options(const KRVConfig& config, std::int32_t hour, std::string_view host,
                                 std::int32_t connections, double caller_floor_bps,
                                 bool recycle_enabled) {
  TransferOptions out;
  out.host = std::string(host);
  out.network_id = std::nullopt;
  // The remainder keeps the sign of the hour, hence the correction: -1 becomes 23 and lands in
  // bucket 5. Buckets span four hours, numbered 0 to 5.
  std::int32_t h = hour % 24;
  if (h < 0) h += 24;
  out.hour_bucket = static_cast<std::uint32_t>(h / 4);
  out.floor_bps = floor_from_config(config, caller_floor_bps);
  out.cooldown_secs = 2.0;
  out.period_secs = 5.0;
  out.straggler_ratio = 4.0;
  // Settings below 3 all become 2; from 3 upwards the value is kept.
  out.grace_secs = config.anti_throttle_grace < 3 ? 2 : config.anti_throttle_grace;
  out.connections = connections < 2 ? 1 : (connections > 16 ? 16 : connections);
  out.ramp_samples = 2;
  out.sustained_lows = 10;
  out.recycle_enabled = recycle_enabled;
  out.use_profiles = true;
  out.mode = mode_from_config(config.watchdog);
  return out;
}

// Both operands are reduced to less than a day before adding, so the sum cannot overflow. 23:00
// UTC with an offset of two hours is 82800 + 7200, which wraps to 3600, hour 1. A negative
// remainder is moved up by one day.
std::int32_t local_hour_from(std::int64_t utc_seconds, std::int64_t offset_seconds) {
  std::int64_t of_day = (utc_seconds % 86400 + offset_seconds % 86400) % 86400;
  if (of_day < 0) of_day += 86400;
  return static_cast<std::int32_t>(of_day / 3600);
}

std::int32_t local_hour_now() {
  const Clock& clock = *real_clock();
  const auto now = clock.now();
  const std::optional<std::tm> local = clock.local_time(now);
  return local_hour_from(static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(now)),
                         local ? local->tm_gmtoff : 0);  // no zone: UTC
}

TransferOptions TransferOptionsProvider::transfer_options_for_now(std::string_view host,
                                                                  std::int32_t connections) const {
  return transfer_options(config_, local_hour_now(), host, connections, 0.0, true);
}

TransferOptions TransferOptionsProvider::into_transfer_options(std::string_view host,
                                                               std::int32_t connections) && {
  // The options must be built before the configuration is moved out, since building them reads
  // config_.
  TransferOptions out = transfer_options_for_now(host, connections);
  KRVConfig released = std::move(config_);
  (void)released;
  return out;
}

}  // namespace korvel
