// The JSON lines that close a direct download: the final progress line (built
// from the first progress record of the transfer, the command line and the
// configuration) and the result line. Every key is always written, absent
// values as null, in a fixed order; lines are masked like every output line
// and end with a line feed. Also the watchdog state text the progress line
// carries. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/progress_sink.h"
#include "core/config.h"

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
std::string closing_progress_line(const ClosingProgress& progress);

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
std::string direct_result_line(const DirectResult& result);

}  // namespace korvel
