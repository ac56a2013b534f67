// The download command: gathers the targets (command line, then --input-file),
// resolves the ISP setting once, and runs one coroutine per target, all under a
// single block_on: an optional header probe, classification, the
// target_classified announcement (always, also with --quiet), then the media
// route or the engine job, the history row of a successful transfer and the
// result line, both built from the one TargetResult. A media target that went
// to the worker only for want of a better answer (no streaming site, search or
// HTML page) is fetched by the engine when no worker is installed. A failing target is
// reported and the loop goes on; the command returns the status of the last
// target that failed (0 when none did). The outside effects are the App's
// RoadEffects (road_effects.h).
//
// Error conventions: nothing ends the process here. No targets at all is the
// Usage error "no download targets supplied" (status 2). A proxy (--proxy or
// the environment) that cannot be one is the Usage error "Invalid proxy {}: {}"
// (password masked, status 2) before the first target. An input file that
// cannot be read is reported as an error record, its status kept unless a
// later target fails, and the other targets still run. Probe failures are
// silent (the target is classified without a probe). A failure of the media
// worker or the engine job is an error record without a result line. History
// store failures are silent.
#pragma once

#include <string_view>

#include "app/app.h"
#include "cli/cli_record.h"

namespace korvel {

// Whether a target gets a header probe: it starts with "http://" or
// "https://" (case significant) and is not on a known streaming site.
bool probe_due(std::string_view target);

int run_transfers(App& app, const Cli& cli);

}  // namespace korvel
