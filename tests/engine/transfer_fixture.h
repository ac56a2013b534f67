// Shared pieces of the transfer tests: one probe plus download run on a fresh
// runtime, and file comparisons (the recording progress sink is in tests/support).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/download.h"
#include "engine/probe.h"
#include "engine/request.h"
#include "platform/runtime.h"
#include "support/recording_progress_sink.h"
#include "support/temp_dir.h"

namespace korvel::test {

inline DownloadRequest request_to(const std::string& url, const std::filesystem::path& dest,
                                  std::uint32_t connections = 4) {
  DownloadRequest r = default_download_request();
  r.url = url;
  r.dest = dest;
  r.connections = connections;
  return r;
}

struct RunResult {
  std::optional<Result<DownloadOutcome>> result;  // nullopt: the probe failed
  std::optional<Outcome> probe_error;
  double seconds = 0.0;
};

inline Task<std::optional<Result<DownloadOutcome>>> probe_and_download(
    DownloadRequest request, ProgressSink& sink, TransferLimits limits, std::optional<Outcome>& probe_error) {
  auto probed = co_await probe_target(request, EngineTiming{});
  if (!probed) {
    probe_error = probed.error();
    co_return std::nullopt;
  }
  co_return co_await run_download(std::move(*probed), EngineTiming{}, sink, limits);
}

inline RunResult run_transfer_once(const DownloadRequest& request, ProgressSink& sink,
                                   TransferLimits limits = {}) {
  Runtime rt;
  RunResult out;
  const auto start = std::chrono::steady_clock::now();
  out.result = rt.block_on(probe_and_download(request, sink, limits, out.probe_error));
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

inline bool side_files_left(const std::filesystem::path& dest) {
  return std::filesystem::exists(part_file_path(dest)) ||
         std::filesystem::exists(resume_state_path(dest));
}

}  // namespace korvel::test
