/*
 * Takes one artifact from URL and digest text to a finished download. The request is built and
 * checked before anything touches the network; the engine then probes the target, and the probe's
 * result supplies the title and size for the progress sink that the download reports to. An error
 * at any step ends the task with that Outcome, while a download that ran but did not succeed comes
 * back as an ordinary ArtifactOutcome.
 */
#include "package/artifact_download.h"

#include <fmt/format.h>

#include "core/quoted_form.h"
#include "engine/checksum.h"
#include "engine/download.h"
#include "engine/probe.h"
#include "core/url.h"

namespace korvel {
namespace {

class SilentProgressSink final : public ProgressSink {
 public:
  void on_progress(const ProgressSnapshot&) override {}
  void on_watchdog_action(const WatchdogAction&) override {}
};

// The progress title of an artifact: the file name the destination gives it.
std::string artifact_title(const ProbedDownload& probed) {
  // A destination such as "dir/" has no file name, so the URL serves as the title.
  const std::filesystem::path name = probed.request.dest.filename();
  return name.empty() ? probed.request.url : name.string();
}

}  // namespace

Result<DownloadRequest> artifact_request(const PackageDownloaderParts& parts, const std::string& url,
                                         const std::filesystem::path& dest,
                                         const std::optional<std::string>& digest, std::uint32_t connections) {
  UrlParse parsed = parse_absolute_url(url);
  if (auto* failure = std::get_if<UrlParseFailure>(&parsed)) {
    return Outcome::failure(fmt::format("invalid artifact URL {}: {}", quoted_form(url), failure->message));
  }
  const ParsedUrl& parsed_url = std::get<ParsedUrl>(parsed);
  std::optional<Hash> expected;
  if (digest) {
    expected = parse_checksum_spec(*digest);
    // A digest that cannot be read stops the download; going on would leave the file unchecked
    // although the caller asked for a check.
    if (!expected) return Outcome::verification_failed(fmt::format("invalid artifact digest: {}", *digest));
  }
  DownloadRequest request = default_download_request();
  request.url = parsed_url.text;
  request.dest = dest;
  request.expected_checksum = std::move(expected);
  request.proxy = parts.proxy;
  request.doh_endpoint = parts.doh_endpoint;
  request.connections = connections;
  // Without a provider the request keeps the default transfer options.
  if (parts.options_provider) {
    request.transfer_options =
        (*parts.options_provider)(parsed_url.host, static_cast<std::int32_t>(connections));
  }
  return request;
}

std::unique_ptr<ProgressSink> silent_progress_sink() { return std::make_unique<SilentProgressSink>(); }

ArtifactOutcome artifact_outcome(const DownloadOutcome& outcome) {
  // The fields are filled by position, so this order must follow the declaration of
  // ArtifactOutcome.
  return ArtifactOutcome{outcome.error, outcome.bytes, normalize_exit_code(outcome.exit_code), outcome.ok};
}

Task<Result<ArtifactOutcome>> PackageDownloader::start_artifact_download(std::string url, std::filesystem::path dest,
                                                                         std::optional<std::string> digest,
                                                                         std::uint32_t connections) const {
  // The task reads parts_ through the downloader, which must therefore outlive it; the other
  // arguments live in the task.
  Result<DownloadRequest> request = artifact_request(parts_, url, dest, digest, connections);
  if (!request) co_return std::move(request).error();
  const EngineTiming timing{};
  Result<ProbedDownload> probed = co_await probe_target(*request, timing);
  if (!probed) co_return std::move(probed).error();

  std::unique_ptr<ProgressSink> sink;
  // Title and size must be read here, before probed is moved into run_download.
  if (parts_.sink_factory) sink = (*parts_.sink_factory)(artifact_title(*probed), probed->probe.size);
  // Covers both a missing factory and one that returned null, since run_download takes the sink by
  // reference.
  if (!sink) sink = silent_progress_sink();
  Result<DownloadOutcome> outcome = co_await run_download(std::move(probed).value(), timing, *sink);
  if (!outcome) co_return std::move(outcome).error();
  co_return artifact_outcome(*outcome);
}

}  // namespace korvel
