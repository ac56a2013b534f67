// Media worker progress frames turned into `progress` output lines, written with
// the program's redacting JSON pieces. Never fails.
#pragma once

#include <string>
#include <string_view>

#include "media/exchange.h"
#include "media/protocol.h"

namespace korvel {

// The `progress` line (with its line feed) for one frame, stamped `timestamp`.
std::string media_progress_line(const MediaProgress& progress, std::string_view title,
                                double timestamp);
// Builds the line at the current time and hands it to the sink once.
void progress_frame_to_event(const MediaProgress& progress, std::string_view title,
                             MediaProgressSink& sink);

}  // namespace korvel
