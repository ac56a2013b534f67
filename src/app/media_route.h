// The media route: the branch of the download road for a target classified as
// a streaming page or a search, handed to the outside media worker. It runs
// after the target's target_classified record and returns the command status
// after the target (the given `status` when the target leaves it unchanged).
//
// Error conventions: every failure is reported here as an error record; the
// returned status is that record's exit status.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/app.h"
#include "cli/cli_record.h"
#include "net/routing.h"

namespace korvel {

std::int32_t run_media_target(App& app, std::string_view target, const MediaTarget& media,
                              const Cli& cli, std::string_view isp, std::int32_t status);

}  // namespace korvel
