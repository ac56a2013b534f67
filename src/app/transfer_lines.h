// The records that close a direct download: in JSON mode the final progress
// record (built from the first progress record of the transfer, the command
// line and the configuration) and the result record, each with every key
// present and absent values null (RoadProgressRecord, RoadResultRecord); in
// text mode the result record; and the history row. The result line and the
// history row are built from one TargetResult. Also the watchdog state text
// the progress record carries. Nothing here fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/progress_sink.h"
#include "core/config.h"
#include "events/event_record.h"
#include "store/download_history.h"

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

// How one direct target ended: the one value the road carries up from the
// engine job, from which the history row and the result line are both built.
struct TargetResult {
  std::string target;                // as given; masked where it is written
  std::string target_type;
  std::string title;                 // the file-name hint before sanitising
  std::filesystem::path dest;
  std::optional<FirstProgress> first_progress;  // the first progress record, if any came
  std::optional<std::string> file_path;
  std::optional<std::string> error;
  std::int64_t bytes_downloaded = 0;
  double duration = 0.0;             // seconds; written to three decimals
  double avg_speed_bps = 0.0;        // written to two decimals
  std::int32_t exit_code = 0;
  bool success = false;
  // The name written is not the one asked for (the server chose it, it was
  // cut to fit, or kept out of korvel's own forms): the text result line
  // then names the file written.
  bool name_changed = false;
};

// The JSON-mode result line (no push runs on this road: "adb_synced" false).
RoadResultRecord direct_result_record(const TargetResult& result, double timestamp);
// The text-mode result line of the download subcommand; after a success under
// a name the server chose or a name changed (cut to fit, kept out of
// korvel's own forms), the target is followed by
// " — saved as {path}".
ResultRecord text_result_record(const TargetResult& result);
// The history row of a successful transfer.
HistoryEntry history_entry(const TargetResult& result);

}  // namespace korvel
