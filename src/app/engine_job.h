// One direct download through the transfer engine: the command line's download
// options become the engine's request (validated first, see
// transfer_request.h), the engine's probe and then its download run to
// completion on the App's runtime with a TransferProgressSink, and the
// engine's outcome comes back in the few fields the download road reads.
// Nothing is written here besides what the sink writes during the transfer.
//
// Error conventions: a refused option is its Usage outcome (nothing started, no
// file touched); a failed probe or download step returns the engine's Outcome
// unchanged. A transfer that ends without success but without an engine error
// is an EngineJobResult with success false. Exit codes other than 0, 2, 3, 4
// and 130 become 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/progress_sink.h"
#include "cli/cli_record.h"
#include "engine/probe.h"
#include "engine/request.h"

namespace korvel {

// The engine's two steps, replaceable in tests.
struct EngineSteps {
  std::function<Task<Result<ProbedDownload>>(const DownloadRequest&, const EngineTiming&)> probe;
  std::function<Task<Result<DownloadOutcome>>(ProbedDownload, const EngineTiming&, ProgressSink&)>
      download;
};

// The engine of this build.
EngineSteps engine_steps();

struct EngineJobResult {
  std::optional<FirstProgress> first_progress;  // the first progress record, if any came
  std::optional<std::string> file_path;
  std::optional<std::string> error;
  std::int64_t bytes_downloaded = 0;
  double avg_speed_bps = 0.0;
  std::int32_t exit_code = 0;
  bool success = false;
};

// The final component of `dest` as text, else the URL text.
std::string progress_title(const std::filesystem::path& dest, std::string_view url);

// `url` is fetched; `given_url` is the target as typed, whose origin alone
// receives the credentials of the command line (see build_download_request).
Result<EngineJobResult> run_engine_job(App& app, std::string_view url, std::string_view given_url,
                                       const Cli& cli, const std::filesystem::path& dest,
                                       TransferOptions options, const EngineSteps& steps);
Result<EngineJobResult> run_engine_job(App& app, std::string_view url, std::string_view given_url,
                                       const Cli& cli, const std::filesystem::path& dest,
                                       TransferOptions options);

}  // namespace korvel
