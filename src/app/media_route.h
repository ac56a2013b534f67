// The media route: the branch of the download road for a target classified as
// a streaming page or a search, handed to the outside media worker, and the
// "saved:" line of a download the worker claimed.
//
// Error conventions: the worker's failure comes back re-kinded for the
// command (usage, dependency and interrupted keep their kinds, everything else
// is a download failure); the road reports it as an error record.
#pragma once

#include <string_view>

#include "app/app.h"
#include "app/road_effects.h"
#include "cli/cli_record.h"
#include "net/routing.h"

namespace korvel {

// Whether a media target may just as well be a plain file: it went to the
// worker for want of a better answer (hint Unresolved or MediaCheck), not as a
// known streaming site, a search or an HTML page.
bool plain_file_candidate(const MediaTarget& target);

// Runs the worker on the target, into --output made absolute (created first).
Task<Result<MediaOpOutcome>> run_media_route(MediaWorker& worker, std::string target, const Cli& cli);

// The one "saved:" line of a claimed download, when there is a name to show
// (text mode without --quiet).
void report_saved(App& app, const Cli& cli, const MediaOpOutcome& outcome);

}  // namespace korvel
