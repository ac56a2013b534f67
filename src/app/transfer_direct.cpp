/*
 * Carries one target through the engine job and turns the outcome into a history row and result
 * records. The URL, file-name hint, destination and transfer options are worked out first, then
 * the job runs. Its result is written to the history when it succeeded and after that emitted as
 * JSON lines or as one text record. The unmasked URL goes to the engine, while each record written
 * here carries the masked form of the target text. All durations count from one start time taken
 * on entry.
 */
#include "app/transfer_direct.h"

#include <chrono>

#include "app/target_summary.h"
#include "app/transfer_lines.h"
#include "app/transfer_options.h"
#include "core/filename.h"
#include "core/text.h"
#include "core/url.h"
#include "events/unix_time.h"
#include "platform/clock.h"
#include "store/download_history.h"

namespace korvel {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// Measured on the steady clock, so setting the wall clock during a transfer does not distort the
// duration.
double seconds_since(Instant start) {
  return std::chrono::duration<double>(real_clock()->steady_now() - start).count();
}

// The history row of a successful transfer; failures to write it are dropped.
void record_history(App& app, std::string_view target, const std::string& type,
                    const std::filesystem::path& dest, const EngineJobResult& job, double duration) {
  HistoryEntry entry;
  entry.target = masked_url_text(target);
  entry.type = type;
  entry.filename = utf8_lossy(dest.filename().string());
  entry.path = utf8_lossy(dest.string());
  entry.size = job.bytes_downloaded;
  entry.duration = duration;
  entry.success = true;
  entry.adb = false;  // no push runs on this road
  if (HistoryStore* store = app.history_store()) (void)record_download(*store, entry);
}

// The closing progress record must precede the result record, and it is left out when the job saw
// no progress. Its title is the hint as it was before sanitising, so it can differ from the name
// on disk. The timestamp is read separately for each record.
void write_json_lines(App& app, const Cli& cli, std::string_view target, const std::string& type,
                      const std::string& hint, const EngineJobResult& job, Instant start) {
  if (job.first_progress) {
    ClosingProgress p;
    p.timestamp = unix_time_seconds();
    p.title = hint;
    p.first = *job.first_progress;
    p.cli_connections = cli.connections;
    p.watchdog_state = watchdog_state_text(app.config, cli.connections);
    emit_event(app, true, closing_progress_record(p));
  }
  DirectResult r;
  r.timestamp = unix_time_seconds();
  r.target = masked_url_text(target);
  r.target_type = type;
  r.success = job.success;
  r.file_path = job.file_path;
  r.bytes_downloaded = job.bytes_downloaded;
  r.duration = seconds_since(start);
  r.avg_speed_bps = job.avg_speed_bps;
  r.adb_synced = false;  // no push runs on this road
  r.error = job.error;
  r.exit_code = job.exit_code;
  emit_event(app, true, direct_result_record(r));
}

// Text mode gets this single record, with no closing progress before it. The figures go in
// unrounded.
void emit_text_result(App& app, std::string_view target, const std::string& type,
                      const EngineJobResult& job, Instant start) {
  ResultRecord r;
  r.subcommand = "download";
  r.target = masked_url_text(target);
  r.success = job.success;
  r.file_path = job.file_path;
  r.error = job.error;
  r.exit_code = job.exit_code;
  r.target_type = type;
  r.bytes_downloaded = job.bytes_downloaded;
  r.duration = seconds_since(start);
  r.avg_speed_bps = job.avg_speed_bps;
  r.recycle_count = 0;
  r.adb_synced = false;
  emit_event(app, false, std::move(r));
}

}  // namespace

// Only the presence of the hint is tested, so one that is present but empty is still returned.
// Every other kind of target falls through to the name in its URL.
std::string direct_filename_hint(std::string_view target, const ClassifiedTarget& classified) {
  if (const auto* direct = std::get_if<DirectTarget>(&classified)) {
    if (direct->filename_hint) return *direct->filename_hint;
  }
  return url_file_name(target);
}

// Unlike the file-name hint, an empty URL here counts as missing and gives way to the target text.
std::string direct_download_url(std::string_view target, const ClassifiedTarget& classified) {
  if (const auto* direct = std::get_if<DirectTarget>(&classified)) {
    if (!direct->url.empty()) return direct->url;
  }
  return std::string(target);
}

// Only the name is sanitised; the output directory is used as given. Without --output, a hint
// "a.zip" that sanitising leaves alone becomes "./a.zip".
std::filesystem::path direct_destination(const Cli& cli, std::string_view hint) {
  const std::filesystem::path dir = cli.output ? std::filesystem::path(*cli.output) : ".";
  return dir / sanitize_filename(hint);
}

// The caller supplies the engine steps here, and the shorter overload delegates to this one, so
// both follow the same order of work. The returned value is the job's exit code; an error means
// that the job gave no result to record.
Result<std::int32_t> run_direct_target(App& app, std::string_view target,
                                       const ClassifiedTarget& classified, const Cli& cli,
                                       std::string_view isp, const EngineSteps& steps) {
  const Instant start = real_clock()->steady_now();
  const std::string hint = direct_filename_hint(target, classified);
  const std::filesystem::path dest = direct_destination(cli, hint);
  const std::string type = target_type_name(classified);
  const std::string host = target_url_host(target);
  const std::int32_t hour = local_hour_now();
  const std::string url = direct_download_url(target, classified);
  TransferOptions options = transfer_options(app.config, hour, host,
                                             static_cast<std::int32_t>(cli.connections), 0.0, true);
  // transfer_options leaves the network identity unset, so it has to be filled in before the
  // options are moved into the job.
  options.network_id = std::string(isp);

  Result<EngineJobResult> job = run_engine_job(app, url, target, cli, dest, std::move(options), steps);
  if (!job) return std::move(job).error();
  // Taken before the history write, so the row does not count the time spent in the store. The
  // result records measure again when they are built and can show a slightly longer time.
  const double duration = seconds_since(start);

  if (job->success) record_history(app, target, type, dest, *job, duration);
  if (cli.json) {
    write_json_lines(app, cli, target, type, hint, *job, start);
  } else {
    emit_text_result(app, target, type, *job, start);
  }
  // A transfer that failed still returns a value, its own code, after its result record is out;
  // only the early return above yields an error.
  return job->exit_code;
}

Result<std::int32_t> run_direct_target(App& app, std::string_view target,
                                       const ClassifiedTarget& classified, const Cli& cli,
                                       std::string_view isp) {
  return run_direct_target(app, target, classified, cli, isp, engine_steps());
}

}  // namespace korvel
