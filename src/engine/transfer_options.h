// TransferOptions: the per-transfer watchdog settings that the download road
// builds from the configuration and the local hour and hands to the engine with
// a DownloadRequest. Declared here so that every caller of the engine can fill
// it; the values are chosen by transfer orchestration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "watchdog/types.h"

namespace korvel {

struct TransferOptions {
  std::string host;                         // learned-profile key
  std::optional<std::string> network_id;    // absent counts as "default"
  std::optional<std::uint32_t> hour_bucket; // local hour / 4, 0..5
  double floor_bps = 0.0;                   // 0 or less disables the watchdog
  double cooldown_secs = 2.0;
  double period_secs = 5.0;
  std::uint64_t reserved = 999999;          // carried along, read by nobody
  double straggler_ratio = 4.0;
  std::int32_t grace_secs = 2;
  std::int32_t connections = 16;
  std::uint32_t ramp_samples = 2;
  std::uint32_t sustained_lows = 10;
  bool recycle_enabled = true;
  bool use_profiles = true;
  WatchdogMode mode = WatchdogMode::v2;

  bool operator==(const TransferOptions&) const = default;
};

}  // namespace korvel
