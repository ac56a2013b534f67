// The package commands' one way to fetch a wheel or a bottle: the
// ArtifactDownloader interface, whose start_artifact_download gives a task that
// parses the artifact's URL and expected digest, builds an engine request, runs
// the engine's probe and download with a progress sink, and yields what the
// engine reported. PackageDownloader is the form over the transfer engine.
//
// The two callables a downloader is built with are declared here, below the
// application layer that makes them (around its ProgressSinkFactory and
// TransferOptionsProvider): a ProgressSinkMaker (a sink for a title and an
// optional expected size; absent means a silent sink) and a
// TransferOptionsSource (the watchdog settings for a host and a connection
// count; absent means no watchdog).
//
// Error conventions: the task yields Failure "invalid artifact URL {}: {}" (URL
// quoted) and VerificationFailed "invalid artifact digest: {}" before any
// network access; an engine step's Outcome passes unchanged. A download that
// ends without success is an ArtifactOutcome with success false; its exit code
// is normalised (0, 2, 3, 4, 130 stay, others become 1). Nothing runs until the
// task is first awaited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "engine/progress.h"
#include "engine/request.h"
#include "platform/runtime.h"

namespace korvel {

using ProgressSinkMaker =
    std::function<std::unique_ptr<ProgressSink>(const std::string& title, std::optional<std::uint64_t> expected_size)>;
using TransferOptionsSource = std::function<TransferOptions(std::string_view host, std::int32_t connections)>;

struct ArtifactOutcome {
  std::optional<std::string> error;
  std::uint64_t bytes_downloaded = 0;
  std::int32_t exit_code = 0;
  bool success = false;
};

class ArtifactDownloader {
 public:
  virtual ~ArtifactDownloader() = default;
  // The arguments are copied into the task.
  virtual Task<Result<ArtifactOutcome>> start_artifact_download(std::string url, std::filesystem::path dest,
                                                                std::optional<std::string> digest,
                                                                std::uint32_t connections) const = 0;
};

struct PackageDownloaderParts {
  std::optional<std::string> proxy;
  std::optional<std::string> doh_endpoint;
  std::shared_ptr<const ProgressSinkMaker> sink_factory;  // null in JSON mode
  std::shared_ptr<const TransferOptionsSource> options_provider;
};

// The engine request of one artifact download (no network access).
Result<DownloadRequest> artifact_request(const PackageDownloaderParts& parts, const std::string& url,
                                         const std::filesystem::path& dest,
                                         const std::optional<std::string>& digest, std::uint32_t connections);

class PackageDownloader final : public ArtifactDownloader {
 public:
  explicit PackageDownloader(PackageDownloaderParts parts) : parts_(std::move(parts)) {}

  Task<Result<ArtifactOutcome>> start_artifact_download(std::string url, std::filesystem::path dest,
                                                        std::optional<std::string> digest,
                                                        std::uint32_t connections) const override;

  const PackageDownloaderParts& parts() const { return parts_; }

 private:
  PackageDownloaderParts parts_;
};

// A sink whose two operations do nothing (downloads that draw no progress).
std::unique_ptr<ProgressSink> silent_progress_sink();

// The engine's outcome in the few fields the package commands read.
ArtifactOutcome artifact_outcome(const DownloadOutcome& outcome);

}  // namespace korvel
