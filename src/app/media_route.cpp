#include "app/media_route.h"

namespace korvel {

// Until the media worker route is built into the road, a media target ends
// with a missing-dependency error instead of a silent success.
std::int32_t run_media_target(App& app, std::string_view /*target*/, const MediaTarget& /*media*/,
                              const Cli& cli, std::string_view /*isp*/, std::int32_t /*status*/) {
  return report_error(app, cli.json,
                      Outcome::missing_dependency("media downloads need the media worker route"));
}

}  // namespace korvel
