// The direct target run: one non-media target fetched through the engine job
// and closed with its records. It names the destination (output directory and
// the sanitised file-name hint), builds the transfer options (configuration,
// local hour, host, --connections, the run's ISP text as network identity),
// runs the engine job, writes the history row of a successful transfer, and
// emits the closing progress line (JSON mode, when a progress record came) and
// the result record.
//
// Error conventions: an engine-job Outcome is returned unchanged and nothing is
// written for the target (the road reports it). A transfer that ends without
// success yields its result record and returns its code. History store
// failures are silent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/engine_job.h"
#include "cli/cli_record.h"
#include "net/routing.h"

namespace korvel {

// The file-name hint: the direct target's file name when it has one, else the
// file name of the target text's URL.
std::string direct_filename_hint(std::string_view target, const ClassifiedTarget& classified);
// The direct target's URL when not empty, else the target text.
std::string direct_download_url(std::string_view target, const ClassifiedTarget& classified);
// --output (or ".") joined with the sanitised hint.
std::filesystem::path direct_destination(const Cli& cli, std::string_view hint);

Result<std::int32_t> run_direct_target(App& app, std::string_view target,
                                       const ClassifiedTarget& classified, const Cli& cli,
                                       std::string_view isp, const EngineSteps& steps);
Result<std::int32_t> run_direct_target(App& app, std::string_view target,
                                       const ClassifiedTarget& classified, const Cli& cli,
                                       std::string_view isp);

}  // namespace korvel
