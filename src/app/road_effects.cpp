/*
 * Provides the working implementations of the three effect interfaces and bundles them into one
 * RoadEffects. Engine calls share a client cache that lives as long as the engine object, so a
 * probe and the download that follows draw on the same cache. Media calls are passed straight to
 * the worker functions. The header probe stands apart: it builds its own HTTP clients for each
 * call and turns every failure it meets into an empty answer.
 */
#include "app/road_effects.h"

#include <chrono>
#include <exception>

#include "engine/download.h"
#include "media/locate.h"
#include "net/client.h"
#include "net/isp.h"
#include "net/probe.h"

namespace korvel {
namespace {

constexpr std::chrono::seconds kProbeTimeout{10};

class SystemEngine final : public TransferEngine {
 public:
  Task<Result<ProbedDownload>> probe(const DownloadRequest& request, const EngineTiming& timing) override {
    // The task is handed a pointer to clients_, so this engine must stay alive until the task has
    // finished; the same holds for download.
    return probe_target(request, timing, &clients_);
  }
  Task<Result<DownloadOutcome>> download(ProbedDownload probed, const EngineTiming& timing,
                                         ProgressSink& sink) override {
    return run_download(std::move(probed), timing, sink, {}, &clients_);
  }

 private:
  EngineClientCache clients_;  // the run's
};

class SystemMediaWorker final : public MediaWorker {
 public:
  bool installed() override { return locate_media_worker().ok(); }
  Task<Result<MediaOpOutcome>> run(const MediaWorkerSettings& settings, MediaJob job,
                                   MediaProgressSink& sink) override {
    return call_media_op(settings, std::move(job), sink);
  }
};

class SystemNetwork final : public TargetNetwork {
 public:
  std::string resolve_isp(std::string_view configured) override { return resolve_isp_option(configured); }

  Task<std::optional<UrlProbe>> probe(std::string target, std::optional<std::string> proxy,
                                      std::optional<std::string> doh_endpoint) override {
    Result<HttpClients> clients =
        build_http_clients(standard_http_settings(std::move(proxy), std::move(doh_endpoint)));
    // Clients that cannot be built count as no answer, so the caller falls back to classifying
    // without a probe.
    if (!clients) co_return std::nullopt;
    std::optional<UrlProbe> out;
    try {
      UrlProbe probe = co_await probe_url(kProbeTimeout, *clients, std::move(target), {});
      // Nothing answered: classify as without a probe.
      if (probe.status != 0 || probe.ok) out = std::move(probe);
    } catch (const std::exception&) {
    }
    co_return out;
  }
};

}  // namespace

RoadEffects system_road_effects() {
  RoadEffects effects;
  effects.engine = std::make_shared<SystemEngine>();
  effects.media = std::make_shared<SystemMediaWorker>();
  effects.network = std::make_shared<SystemNetwork>();
  return effects;
}

}  // namespace korvel
