// The records that close a direct download in JSON mode: the final progress
// record (built from the first progress record of the transfer, the command
// line and the configuration) and the result record, each with every key
// present and absent values null (RoadProgressRecord, RoadResultRecord). Also
// the watchdog state text the progress record carries. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/progress_sink.h"
#include "core/config.h"
#include "events/event_record.h"

namespace korvel {

// "Watchdog: Off", or "Watchdog {v1|v2}: <{floor} (cycles: 0, {connections} streams)".
std::string watchdog_state_text(const KRVConfig& config, std::int64_t cli_connections);

struct ClosingProgress {
  double timestamp = 0.0;
  std::string title;                  // the file-name hint before sanitising
  FirstProgress first;                // the first record of the transfer
  std::int64_t cli_connections = 16;  // --connections as parsed
  std::string watchdog_state;
};
RoadProgressRecord closing_progress_record(const ClosingProgress& progress);

struct DirectResult {
  double timestamp = 0.0;
  std::string target;
  std::string target_type;
  bool success = false;
  std::optional<std::string> file_path;
  std::int64_t bytes_downloaded = 0;
  double duration = 0.0;              // seconds; written to three decimals
  double avg_speed_bps = 0.0;         // written to two decimals
  bool adb_synced = false;
  std::optional<std::string> error;
  std::int32_t exit_code = 0;
};
RoadResultRecord direct_result_record(const DirectResult& result);

}  // namespace korvel
