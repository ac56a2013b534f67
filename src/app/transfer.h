// The download command: gathers the targets (command line, then --input-file),
// resolves the ISP setting once, and handles the targets one after another: an
// optional header probe, classification, the target_classified announcement
// (always, also with --quiet), then the media route or the direct target run.
// A failing target is reported and the loop goes on; the command returns the
// status of the last target that failed (0 when none did).
//
// Error conventions: nothing ends the process here. No targets at all is the
// Usage error "no download targets supplied" (status 2). A proxy (--proxy or
// the environment) that cannot be one is the Usage error "Invalid proxy {}: {}"
// (password masked, status 2) before the first target. An input file that
// cannot be read is reported as an error record, its status kept unless a
// later target fails, and the other targets still run. Probe failures are
// silent (the target is classified without a probe).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/engine_job.h"
#include "cli/cli_record.h"
#include "core/env_lookup.h"
#include "net/url_probe.h"

namespace korvel {

// The road's outside effects, replaceable in tests.
struct TransferRoadDeps {
  std::function<std::string(std::string_view configured)> resolve_isp;
  // The header probe of a target, or nothing when it could not be made.
  std::function<std::optional<UrlProbe>(App& app, const Cli& cli, const std::string& target)> probe;
  EngineSteps engine;
  const EnvLookup* env = &process_env();  // the proxy environment
};

// The production effects: ISP detection, the shared HTTP clients' probe, the engine.
TransferRoadDeps transfer_road_deps();

// Whether a target gets a header probe: it starts with "http://" or
// "https://" (case significant) and is not on a known streaming site.
bool probe_due(std::string_view target);

// The command status after a direct target run: a non-zero code replaces it,
// an Outcome is reported (error record) and its status replaces it.
std::int32_t apply_direct_run(App& app, bool json, const Result<std::int32_t>& run,
                              std::int32_t status);

int run_transfers(App& app, const Cli& cli, const TransferRoadDeps& deps);
int run_transfers(App& app, const Cli& cli);

}  // namespace korvel
