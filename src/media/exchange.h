// Talking to the media worker: one fresh worker process per request, the request
// line in, frame lines out under an idle time-out, and the claims-then-download
// sequence of one media target.
//
// Error conventions: every failure is an Outcome with its fixed message; no
// worker process outlives an exchange (it is killed and reaped on every path,
// including when the awaiting coroutine is dropped part-way). A line longer
// than kMaxWorkerLineBytes ends the exchange with Failure "media worker line
// longer than {n} bytes" once that much of it has been read; the worker is
// stopped and the rest of its output never read.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "media/protocol.h"

namespace korvel {

inline constexpr const char* WORKER_ARGUMENT = "--korvel-worker";
inline constexpr std::chrono::seconds EXIT_GRACE{2};
// A frame is a few hundred bytes, a result with its paths and headers a few
// KiB; a line a thousand times that long is no frame.
inline constexpr std::size_t kMaxWorkerLineBytes = std::size_t{4} << 20;

struct MediaWorkerSettings {
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(300);
};

// Receives finished progress lines (JSON text with its line feed).
class MediaProgressSink {
 public:
  virtual ~MediaProgressSink() = default;
  virtual void emit_line(const std::string& line) = 0;
};

// A sink that drops every line.
class DiscardingMediaSink final : public MediaProgressSink {
 public:
  void emit_line(const std::string&) override {}
};

struct MediaJob {
  std::string target;
  std::filesystem::path out_dir;
  MediaOptions options;
};

struct MediaOpOutcome {
  bool claimed = false;
  WorkerVersions versions;
  std::vector<std::string> caps;
  std::optional<MediaResultData> data;
};

struct WorkerResult {
  WorkerVersions versions;
  std::vector<std::string> caps;
  nlohmann::json data;
};

// Maps a worker error kind onto the outcome kind of its exit status.
Outcome worker_error_outcome(const MediaErrorKind& kind, std::string message);

asio::awaitable<Result<WorkerResult>> exchange_with_worker(const MediaWorkerSettings& settings,
                                                           MediaOp op, std::string target,
                                                           std::filesystem::path out_dir,
                                                           MediaOptions options,
                                                           MediaProgressSink& sink);

asio::awaitable<Result<MediaOpOutcome>> call_media_op(const MediaWorkerSettings& settings,
                                                      MediaJob job, MediaProgressSink& sink);

}  // namespace korvel
