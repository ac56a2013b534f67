// The download driver: the engine's entry after the probe. It takes the
// engine client, sets the transfer up (which starts its coordinator), and
// until the coordinator ends ticks every progress period: a progress snapshot
// to the caller's sink, one speed sample to the transfer's watchdog (when the
// request carries transfer options), the watchdog's action to the sink, and a
// Recycle command for the recycling kinds. A set cancel flag ends it at the
// next tick. Recycle is only ever queued without waiting: when the command
// channel is full, a Recycle already waits there.
//
// Error conventions: an Outcome when nothing could be started (the client, an
// invalid resume state, the part file); every later failure comes back inside
// the DownloadOutcome with its text and exit code. A resume-state file that
// could not be written while the transfer went on is told to the sink
// (on_state_not_saved), once, and ends nothing; so is a saved state that
// set-up did not continue (on_state_not_continued).
#pragma once

#include "core/outcome.h"
#include "engine/probe.h"
#include "engine/progress.h"
#include "engine/request.h"
#include "engine/shared_transfer.h"
#include "platform/runtime.h"
#include "watchdog/records.h"

namespace korvel {

// The watchdog's settings for a transfer: the request's transfer options with
// the connection count (1..16) and the recycle permission (range support)
// replaced. A rate limit at or below the floor turns the watchdog off (floor
// 0): the speed is then the user's choice, and recycling cannot raise it.
WatchdogOptions watchdog_options_for(const TransferOptions& options, std::uint32_t connections,
                                     bool accept_ranges,
                                     std::optional<std::uint64_t> rate_limit = std::nullopt);

// Whether a watchdog action restarts the transfer's connections.
bool is_recycle_action(WatchdogActionType type);

// `sink` must outlive the await. `limits` exist for tests; the defaults are
// the product's. The client comes from `clients` (which must outlive the
// await) when given, else is built for this download.
Task<Result<DownloadOutcome>> run_download(ProbedDownload probed, EngineTiming timing,
                                           ProgressSink& sink, TransferLimits limits = {},
                                           EngineClientCache* clients = nullptr);

}  // namespace korvel
