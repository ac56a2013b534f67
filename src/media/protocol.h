// The media worker's wire contract: the request line we send and the frames we
// accept back (progress, result, error), with their decoding checks in order.
//
// Error conventions: every decoder returns Result<...>; protocol-identifier and
// versions errors are MissingDependency (a wrong or broken worker install),
// malformed content is Failure. A worker's own error frame decodes successfully.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/outcome.h"

namespace korvel {

inline constexpr std::string_view MEDIA_PROTOCOL = "korvel-media/1";
inline constexpr std::string_view MEDIA_PROTOCOL_PREFIX = "korvel-media/";
inline constexpr std::uint32_t MEDIA_PROTOCOL_MAJOR = 1;

enum class MediaOp { resolve, download_managed, finalize, claims };
std::string_view media_op_wire_name(MediaOp op);

struct MediaOptions {
  bool audio_only = false;
  std::optional<std::string> format;
  std::optional<std::string> cookies_from_browser;
};

struct WorkerVersions {
  std::string worker_version;
  std::string yt_dlp_version;
  std::string mutagen_version;
  std::string ffmpeg_version;
  bool operator==(const WorkerVersions&) const = default;
};

struct MediaProgress {
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t speed_bps = 0;
  std::optional<double> eta_seconds;
};

// The kind of a worker error: trimmed, ASCII lower-cased text ("metadata",
// "download", "conversion", "dependency", "usage", "interrupted" or any other).
struct MediaErrorKind {
  std::string text;
};

struct MediaResultData {
  std::string filename;
  std::map<std::string, std::string> http_headers;
  std::optional<std::string> audio_format_produced;
  std::vector<std::string> paths;
};

struct ProgressFrame {
  MediaProgress progress;
};
struct ResultFrame {
  WorkerVersions versions;
  std::vector<std::string> caps;
  nlohmann::json data;
};
struct ErrorFrame {
  MediaErrorKind kind;
  std::string message;
  WorkerVersions versions;
};
using MediaFrame = std::variant<ProgressFrame, ResultFrame, ErrorFrame>;

// The request line: compact JSON in fixed key order, followed by one line feed.
std::string build_request_line(std::string_view request_id, MediaOp op, std::string_view target,
                               std::string_view out_dir, const MediaOptions& options);

// Decodes one frame line (without its line ending) against the request in flight.
Result<MediaFrame> parse_worker_frame(std::string_view line, std::string_view expected_id);
Status check_protocol_version(const std::optional<std::string>& protocol);
Result<WorkerVersions> parse_worker_versions(const nlohmann::json* value);
std::vector<std::string> parse_worker_caps(const nlohmann::json* value);
Result<MediaProgress> parse_progress_frame(const nlohmann::json& frame);
MediaErrorKind parse_media_error_kind(std::string_view text);
Result<MediaResultData> parse_terminal_data(const nlohmann::json& value);

// A duration in compact form: 300s, 1.5s, 250ms, 3µs, 7ns.
std::string compact_duration(std::chrono::nanoseconds d);

}  // namespace korvel
