#include "app/engine_job.h"

#include <exception>
#include <limits>
#include <system_error>

#include "platform/drive_step.h"
#include "app/transfer_request.h"
#include "core/text.h"
#include "platform/runtime.h"

namespace korvel {
namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

EngineJobResult job_result(const DownloadOutcome& outcome, std::optional<FirstProgress> first) {
  EngineJobResult r;
  r.first_progress = std::move(first);
  if (outcome.path) r.file_path = utf8_lossy(outcome.path->string());
  r.error = outcome.error;
  r.bytes_downloaded = static_cast<std::int64_t>(std::min(outcome.bytes, kI64Max));
  r.avg_speed_bps = outcome.avg_speed_bps;
  r.exit_code = normalize_exit_code(outcome.exit_code);
  r.success = outcome.ok;
  return r;
}

}  // namespace

std::string progress_title(const std::filesystem::path& dest, std::string_view url) {
  const std::filesystem::path name = dest.filename();
  if (name.empty()) return std::string(url);
  return utf8_lossy(name.string());
}

Result<EngineJobResult> run_engine_job(App& app, std::string_view url, std::string_view given_url,
                                       const Cli& cli, const std::filesystem::path& dest,
                                       TransferOptions options, const EngineSteps& steps) {
  Result<DownloadRequest> request = build_download_request(url, cli, dest, std::move(options), given_url);
  if (!request) return std::move(request).error();

  // The output directory is made once the options are known to be valid; a
  // failure here is met (and reported) by the engine when it opens the part file.
  if (dest.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(dest.parent_path(), ignored);
  }

  std::shared_ptr<OutputSink> output = app.output;
  Runtime& runtime = app.runtime();
  auto shared = std::make_shared<SharedProgress>();
  const bool print = !cli.quiet && !cli.json;
  const bool json = cli.json;
  const std::string title = progress_title(dest, url);
  const EngineTiming timing{};

  Result<ProbedDownload> probed = drive_step(runtime, steps.probe(*request, timing), "transfer engine");
  if (!probed) return std::move(probed).error();

  TransferProgressSink sink(ProgressSinkParts{probed->probe.size, title, output, shared, print, json});
  Result<DownloadOutcome> outcome =
      drive_step(runtime, steps.download(std::move(probed).value(), timing, sink), "transfer engine");
  if (!outcome) return std::move(outcome).error();
  return job_result(*outcome, shared->content());
}

Result<EngineJobResult> run_engine_job(App& app, std::string_view url, std::string_view given_url,
                                       const Cli& cli, const std::filesystem::path& dest,
                                       TransferOptions options) {
  return run_engine_job(app, url, given_url, cli, dest, std::move(options), engine_steps());
}

}  // namespace korvel
