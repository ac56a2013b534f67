#include "app/engine_job.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/progress_sink.h"
#include "app/target_summary.h"
#include "app/transfer_rounding.h"
#include "core/filename.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/drive_step.h"
#include "platform/interruption.h"

namespace korvel {
namespace {

constexpr const char* kEngine = "transfer engine";

// `dest`: the name asked for. The name written is the moved file's after a
// success, else the one the engine's progress named (set-up may have numbered
// a server's name free), else the name asked for.
TargetResult engine_part(const DownloadOutcome& outcome, std::filesystem::path dest,
                         const SharedProgress& progress) {
  TargetResult r;
  if (outcome.ok && outcome.path) {
    r.dest = *outcome.path;
  } else {
    std::filesystem::path written = progress.dest();
    r.dest = written.empty() ? std::move(dest) : std::move(written);
  }
  r.first_progress = progress.content();
  if (outcome.path) r.file_path = utf8_lossy(outcome.path->string());
  r.error = outcome.error;
  r.bytes_downloaded = static_cast<std::int64_t>(std::min(outcome.bytes, kI64Max));
  r.avg_speed_bps = outcome.avg_speed_bps;
  r.exit_code = normalize_exit_code(outcome.exit_code);
  r.success = outcome.ok;
  return r;
}

}  // namespace

TargetResult stopped_target(std::filesystem::path dest) {
  const Outcome stop = Outcome::interrupted("download cancelled");
  TargetResult r;
  r.dest = std::move(dest);
  r.error = stop.text();
  r.exit_code = stop.exit_status();
  return r;
}

std::string direct_filename_hint(std::string_view target, const ClassifiedTarget& classified) {
  if (const auto* direct = std::get_if<DirectTarget>(&classified)) {
    if (direct->filename_hint) return *direct->filename_hint;
  }
  return url_file_name(target);
}

std::string direct_download_url(std::string_view target, const ClassifiedTarget& classified) {
  if (const auto* direct = std::get_if<DirectTarget>(&classified)) {
    if (!direct->url.empty()) return direct->url;
  }
  return std::string(target);
}

std::filesystem::path direct_destination(const std::optional<std::string>& output, std::string_view hint,
                                         bool name_from_server) {
  const std::filesystem::path dir = output ? std::filesystem::path(*output) : ".";
  return dir / (name_from_server ? server_chosen_filename(hint) : sanitize_filename(hint));
}

bool name_from_server(const ClassifiedTarget& classified) {
  const auto* direct = std::get_if<DirectTarget>(&classified);
  return direct && direct->name_from_server;
}

bool name_cut(std::string_view hint, const ClassifiedTarget& classified) {
  const auto* direct = std::get_if<DirectTarget>(&classified);
  return (direct && direct->name_cut) || exceeds_name_limit(hint) || sanitize_disowns(hint);
}

Task<Result<TargetResult>> run_engine_job(TransferEngine& engine, std::shared_ptr<OutputSink> output,
                                          EngineJob job) {
  Result<DownloadRequest> request =
      build_download_request(job.url, job.download, job.dest, std::move(job.transfer), job.given_url);
  if (!request) co_return std::move(request).error();
  request->keep_existing = job.keep_existing;

  // The output directory is made once the options are known to be valid; one
  // that cannot be made ends the target before anything is fetched, naming it.
  // The current directory, where a target goes without an output directory,
  // is there already.
  if (const std::filesystem::path dir = job.dest.parent_path(); !dir.empty() && dir.native() != ".") {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) co_return Outcome::io(ec, fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  }

  const EngineTiming timing{};
  // Each step is made before its await (see the g++ notes in platform/runtime.h).
  // A stop during the probe gives it up; one noted by its end starts nothing.
  Task<std::optional<Result<ProbedDownload>>> probe =
      unless_interrupted(caught_step(engine.probe(*request, timing), kEngine));
  std::optional<Result<ProbedDownload>> answered = co_await std::move(probe);
  if (!answered || interrupt_requested()) co_return stopped_target(job.dest);
  Result<ProbedDownload> probed = std::move(*answered);
  if (!probed) co_return std::move(probed).error();

  auto shared = std::make_shared<SharedProgress>();
  ProgressSinkParts parts{probed->probe.size, progress_title(job.dest, job.url), std::move(output), shared,
                          job.print, job.json, true};
  TransferProgressSink sink(std::move(parts));
  Task<Result<DownloadOutcome>> download =
      caught_step(engine.download(std::move(probed).value(), timing, sink), kEngine);
  Result<DownloadOutcome> outcome = co_await std::move(download);
  if (!outcome) co_return std::move(outcome).error();
  if (outcome->ok) sink.on_finished(outcome->bytes, outcome->avg_speed_bps);
  TargetResult result = engine_part(*outcome, job.dest, *shared);
  result.name_changed = job.keep_existing || job.name_cut;
  co_return result;
}

}  // namespace korvel
