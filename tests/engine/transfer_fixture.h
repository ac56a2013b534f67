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
#include "engine/resume_check.h"
#include "engine/row_digest.h"
#include "engine/state.h"
#include "engine/probe.h"
#include "engine/request.h"
#include "platform/runtime.h"
#include "support/recording_progress_sink.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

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

// The download's outcome; a failed probe or set-up is a test failure.
inline const DownloadOutcome& outcome_of(const RunResult& run) {
  if (!run.result) ADD_FAILURE() << "probe failed: " << run.probe_error->text();
  if (run.result && !*run.result) ADD_FAILURE() << "no transfer: " << run.result->error().text();
  static const DownloadOutcome none;
  return run.result && *run.result ? run.result->value() : none;
}

inline bool side_files_left(const std::filesystem::path& dest) {
  return std::filesystem::exists(part_file_path(dest)) ||
         std::filesystem::exists(resume_state_path(dest));
}

// `segments` with the digests korvel keeps of their bytes [start, cursor),
// the file's bytes being `bytes`.
inline std::vector<SavedSegment> with_digests(std::vector<SavedSegment> segments, std::string_view bytes) {
  for (SavedSegment& s : segments) s.digest = extend_row_digest(kEmptyRowDigest, bytes.substr(s.start, s.cursor - s.start));
  return segments;
}

// A state as a killed run would have left it against a server's generated
// file of `size` bytes with these validators: rows [0, size / 2) with its
// cursor at `cursor` and [size / 2, size) untouched, the digests those of the
// file's bytes. Bytes [0, cursor) of the part file are the file's own when
// `intact`, garbage otherwise (written over after the state). `texts` are
// the version's ETag and Last-Modified texts (none: a state of an older run).
inline void leave_state(const std::filesystem::path& dest, const std::string& url, std::uint64_t size,
                        std::uint64_t cursor, const Validators& validators, bool intact,
                        const Validators& texts = {}) {
  std::string part = TestServer::generated(0, size);
  const std::string written = part;
  if (!intact) std::fill(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(cursor), 'X');
  std::fill(part.begin() + static_cast<std::ptrdiff_t>(cursor), part.end(), '\0');
  write_file(part_file_path(dest), part);
  ResumeState st;
  st.url = url;
  st.final_url = url;
  st.dest = dest;
  st.size = size;
  st.validators = validators;
  st.version_texts = texts;
  st.segments = with_digests({{0, cursor, size / 2}, {size / 2, size / 2, size}}, written);
  ASSERT_TRUE(write_resume_state(st, resume_state_path(dest)));
}

// The same, the file tagged `etag` by the loopback host.
inline void leave_state(const std::filesystem::path& dest, const std::string& url, std::uint64_t size,
                        std::uint64_t cursor, const std::string& etag, bool intact) {
  leave_state(dest, url, size, cursor, Validators{etag, "127.0.0.1", std::nullopt}, intact);
}

}  // namespace korvel::test
