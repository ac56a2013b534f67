/*
 * Fills an EngineSteps with forwarding lambdas: probe calls probe_target, and download moves its
 * ProbedDownload into run_download, passing timing and sink through unchanged.
 */
#include "app/engine_job.h"

#include "engine/download.h"

namespace korvel {

EngineSteps engine_steps() {
  EngineSteps steps;
  steps.probe = [](const DownloadRequest& request, const EngineTiming& timing) {
    return probe_target(request, timing);
  };
  steps.download = [](ProbedDownload probed, const EngineTiming& timing, ProgressSink& sink) {
    return run_download(std::move(probed), timing, sink);
  };
  return steps;
}

}  // namespace korvel
