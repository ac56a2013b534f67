// One download from the fault-injecting loopback server under the watchdog
// the download road sets up by default, and what it cost: the outcome, the
// requests the server saw, the watchdog's recycles and the time.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "transfer_fixture.h"

namespace korvel::test {

// The default configuration's watchdog: a 4 MB/s floor, adaptive, 2 s of
// grace, a recycle every 5 s (every 2.5 s below the floor).
inline DownloadRequest with_road_watchdog(DownloadRequest request) {
  TransferOptions o;
  o.host = "127.0.0.1";
  o.hour_bucket = 0;
  o.floor_bps = 4.0 * 1048576;
  o.use_profiles = false;  // no learned-profile store in a test
  request.transfer_options = o;
  return request;
}

struct PacedRun {
  DownloadOutcome out;
  std::size_t requests = 0;  // the probe's included
  std::size_t recycles = 0;
  double seconds = 0.0;
  std::vector<LoggedRequest> log;  // every request, in order
};

// `backlog`: the server's listen backlog (the fault server's small default
// unless a test asks for a real server's).
inline PacedRun download(const nlohmann::json& answers, const std::filesystem::path& dest,
                         std::uint32_t connections, TransferLimits limits = {},
                         std::optional<int> backlog = std::nullopt) {
  nlohmann::json scenario{{"routes", {{"/f", answers}}}};
  if (backlog) scenario["backlog"] = *backlog;
  TestServer server(scenario);
  RecordingProgressSink sink;
  auto run = run_transfer_once(with_road_watchdog(request_to(server.url("/f"), dest, connections)),
                               sink, limits);
  std::vector<LoggedRequest> log = server.requests_for("/f");
  return {outcome_of(run), log.size(), sink.count(WatchdogActionType::tier2_pause_unpause), run.seconds,
          std::move(log)};
}

}  // namespace korvel::test
