// What a caller asks of the engine (DownloadRequest), what a finished download
// reports back (DownloadOutcome), and the names of the two files the engine
// keeps beside a destination while it works.
//
// ProbedDownload (the request together with the probe's ProbeResult) is declared
// beside the probe in engine/probe.h.
//
// Error conventions: nothing here fails; invalid header pairs are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "core/own_names.h"
#include "engine/hash.h"
#include "engine/header_map.h"
#include "engine/transfer_options.h"

namespace korvel {

inline constexpr std::uint64_t kDefaultMinSplit = 65536;
inline constexpr std::uint32_t kMaxConnections = 16;

struct DownloadRequest {
  std::string url;                          // absolute URL text
  // The URL whose origin alone receives the credential headers (authorization,
  // cookie, proxy-authorization) and the cookie; empty: `url`. A caller that
  // downloads from where a redirect led names the URL the user gave here.
  std::string credentials_url;
  std::vector<std::string> mirrors;         // further URLs of the same bytes
  std::filesystem::path dest;
  // The server chose dest's name: a file already there is never replaced; the
  // download goes to the first free "name (1).ext", "name (2).ext", ...
  bool keep_existing = false;
  HeaderMap headers;                        // extra request headers
  std::optional<std::string> cookies;       // sent only toward cookie_hosts
  std::vector<std::string> cookie_hosts;    // compared ignoring ASCII case
  std::optional<Hash> expected_checksum;
  std::optional<std::uint64_t> rate_limit;  // bytes per second
  std::optional<std::string> proxy;
  std::optional<std::string> ip_family;
  std::optional<std::string> doh_endpoint;
  std::optional<TransferOptions> transfer_options;  // present: run a watchdog
  std::uint64_t min_split = kDefaultMinSplit;       // 0 is read as 65536
  std::shared_ptr<std::atomic<bool>> cancel_flag;   // null: none
  std::uint32_t connections = kMaxConnections;      // used clamped to 1..16
  bool resume = false;
  bool http3 = false;
};

// The request every road starts from: a loopback placeholder URL, dest
// "download", 16 connections, min_split 65536, everything else empty.
DownloadRequest default_download_request();

// The URL whose origin may receive credentials: `credentials_url` or `url`.
const std::string& credentials_origin_url(const DownloadRequest& request);

// `connections` brought into 1..16.
std::uint32_t clamp_connections(std::uint32_t connections);
// `min_split` with 0 read as 65536.
std::uint64_t effective_min_split(std::uint64_t min_split);

// Header pairs given by a caller as a header map: "cookie" entries are skipped
// (cookies travel in `cookies`), invalid names and values are dropped, a later
// pair replaces an earlier one of the same name.
HeaderMap build_header_map(const std::optional<std::map<std::string, std::string>>& pairs);

// "{dest}.krv.json" and "{dest}.krv.part" (core/own_names.h): appended to the
// whole name.
std::filesystem::path resume_state_path(const std::filesystem::path& dest);
std::filesystem::path part_file_path(const std::filesystem::path& dest);

struct DownloadOutcome {
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> checksum_algo;  // "sha256"
  std::optional<std::string> checksum;       // lower-case hex
  std::optional<bool> verified;
  std::optional<std::string> error;
  std::uint64_t bytes = 0;
  double elapsed_secs = 0.0;
  double avg_speed_bps = 0.0;
  std::int32_t exit_code = 0;
  bool ok = false;
};

// The outcome of a completed transfer; `digest` is the expected digest the
// probe produced, if any.
DownloadOutcome download_succeeded(const std::filesystem::path& dest, std::uint64_t bytes,
                                   double elapsed_secs, const std::optional<Hash>& digest);
// The outcome of a transfer that ended with `error` after committing `bytes`.
DownloadOutcome download_failed(const Outcome& error, std::uint64_t bytes, double elapsed_secs,
                                const std::optional<Hash>& digest);

}  // namespace korvel
