// The download road's outside effects, one small interface each, so that a
// test substitutes exactly the effect it stands in for (fakes in
// tests/support/road_fakes.h): the transfer engine, the media worker, and the
// network lookups made ahead of a transfer (the ISP name, a target's header
// probe). Output and child processes go through the App's OutputSink and
// ProcessRunner. Every call is awaited on the App's runtime.
//
// Error conventions: the engine's steps return its Outcome unchanged; the media
// worker returns the worker's Outcome; the header probe yields nothing when no
// answer came (the target is then classified without a probe) and never
// throws; the ISP lookup cannot fail (the name of an unknown network is the
// configured text).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env_lookup.h"
#include "core/outcome.h"
#include "engine/probe.h"
#include "engine/progress.h"
#include "engine/request.h"
#include "media/exchange.h"
#include "net/url_probe.h"
#include "platform/runtime.h"

namespace korvel {

// The transfer engine: a request is probed first, then downloaded.
class TransferEngine {
 public:
  virtual ~TransferEngine() = default;
  virtual Task<Result<ProbedDownload>> probe(const DownloadRequest& request, const EngineTiming& timing) = 0;
  // `sink` must outlive the await.
  virtual Task<Result<DownloadOutcome>> download(ProbedDownload probed, const EngineTiming& timing,
                                                 ProgressSink& sink) = 0;
};

// The outside media worker: one job per streaming page or search.
class MediaWorker {
 public:
  virtual ~MediaWorker() = default;
  // Whether the worker program can be found; nothing is started.
  virtual bool installed() = 0;
  // `sink` must outlive the await.
  virtual Task<Result<MediaOpOutcome>> run(const MediaWorkerSettings& settings, MediaJob job,
                                           MediaProgressSink& sink) = 0;
};

// The network lookups of the road before any transfer.
class TargetNetwork {
 public:
  virtual ~TargetNetwork() = default;
  // The configured `isp` value resolved to the network's name.
  virtual std::string resolve_isp(std::string_view configured) = 0;
  // The header probe of a target through the shared HTTP clients.
  virtual Task<std::optional<UrlProbe>> probe(std::string target, std::optional<std::string> proxy,
                                              std::optional<std::string> doh_endpoint) = 0;
};

struct RoadEffects {
  std::shared_ptr<TransferEngine> engine;
  std::shared_ptr<MediaWorker> media;
  std::shared_ptr<TargetNetwork> network;
  const EnvLookup* env = &process_env();  // the proxy environment
};

// The effects of this build: the engine (whose downloads share one client
// while their network settings do), the worker process, the real network.
RoadEffects system_road_effects();

}  // namespace korvel
