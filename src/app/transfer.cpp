#include "app/transfer.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/engine_job.h"
#include "app/media_route.h"
#include "app/target_summary.h"
#include "app/transfer_lines.h"
#include "app/transfer_options.h"
#include "app/transfer_targets.h"
#include "core/config.h"
#include "core/proxy.h"
#include "core/url.h"
#include "core/url_helpers.h"
#include "core/text.h"
#include "events/unix_time.h"
#include "net/routing.h"
#include "platform/clock.h"
#include "platform/interruption.h"
#include "platform/runtime.h"
#include "store/download_history.h"

namespace korvel {
namespace {

// What every target of one command shares.
struct Road {
  App& app;
  const Cli& cli;
  const RoadEffects& effects;
  std::string isp;
};

// The engine job of a direct target (or of a page the media worker declined),
// completed with what the road knows: the target, its type, the title and the
// time it took.
Task<Result<TargetResult>> fetch_direct(const Road& road, const std::string& target,
                                        const ClassifiedTarget& classified) {
  const auto start = real_clock()->steady_now();
  const Cli& cli = road.cli;
  EngineJob job;
  const std::string hint = direct_filename_hint(target, classified);
  job.url = direct_download_url(target, classified);
  job.given_url = target;
  job.keep_existing = name_from_server(classified);
  job.dest = direct_destination(cli.output, hint, job.keep_existing);
  job.name_cut = name_cut(hint, classified);
  job.download = download_options(cli);
  job.transfer = transfer_options(road.app.config, local_hour_now(), target_url_host(target),
                                  static_cast<std::int32_t>(cli.connections), 0.0, true);
  job.transfer.network_id = road.isp;
  job.print = !cli.quiet && !cli.json;
  job.json = cli.json;

  Task<Result<TargetResult>> engine_job = run_engine_job(*road.effects.engine, road.app.output, std::move(job));
  Result<TargetResult> result = co_await std::move(engine_job);
  if (!result) co_return std::move(result).error();
  result->target = target;
  result->target_type = target_type_name(classified);
  result->title = hint;
  result->duration = std::chrono::duration<double>(real_clock()->steady_now() - start).count();
  co_return std::move(result);
}

// The history row of a successful transfer. When it cannot be written the
// download still stands: one error line says why, once per run for each cause.
void record_history(App& app, bool json, const TargetResult& result) {
  if (!result.success) return;
  Result<HistoryStore*> store = app.history_store(json);
  Status recorded = store ? record_download(**store, history_entry(result)) : Status(store.error());
  if (recorded) return;
  const std::string why = "history not recorded: " + recorded.error().text();
  if (!app.history_failures_shown.insert(why).second) return;
  emit_event(app, json, ErrorRecord{.message = why});
}

// JSON mode: the closing progress line (when a progress record came), then the
// result line; text mode: the result line.
void write_result(const Road& road, const TargetResult& result) {
  App& app = road.app;
  if (!road.cli.json) {
    emit_event(app, false, text_result_record(result));
    return;
  }
  if (result.first_progress) {
    ClosingProgress p;
    p.timestamp = unix_time_seconds();
    p.title = result.title;
    p.first = *result.first_progress;
    p.cli_connections = road.cli.connections;
    p.watchdog_state = watchdog_state_text(app.config, road.cli.connections);
    emit_event(app, true, closing_progress_record(p));
  }
  emit_event(app, true, direct_result_record(result, unix_time_seconds()));
}

// The result line of a target stopped before its transfer began.
std::int32_t report_stopped(const Road& road, const std::string& target, const ClassifiedTarget& classified,
                            SteadyTime start) {
  TargetResult result = stopped_target({});
  result.target = target;
  result.target_type = target_type_name(classified);
  result.title = direct_filename_hint(target, classified);
  result.duration = std::chrono::duration<double>(real_clock()->steady_now() - start).count();
  write_result(road, result);
  return result.exit_code;
}

// One target from its probe to its result line; its status (0 when it succeeded).
// A stop (Ctrl-C, SIGTERM, SIGHUP) anywhere from the probe to the result line
// ends the target with its result line; the media worker's route alone is
// left to the signal's own action, as the worker has it too.
Task<std::int32_t> run_target(const Road& road, std::string target) {
  App& app = road.app;
  const Cli& cli = road.cli;
  const auto start = real_clock()->steady_now();
  std::optional<InterruptWindow> stoppable(std::in_place);

  // Each task is made before its await (see the g++ notes in platform/runtime.h).
  // A target whose classification the probe cannot change (a URL named by a
  // download extension) is not probed: its answer would go unread.
  std::optional<ClassifiedTarget> settled = classify_by_text(target);
  if (!settled) {
    std::optional<UrlProbe> probe;
    if (probe_due(target)) {
      Task<std::optional<std::optional<UrlProbe>>> probing =
          unless_interrupted(road.effects.network->probe(target, cli.proxy, cli.doh_endpoint));
      std::optional<std::optional<UrlProbe>> answered = co_await std::move(probing);
      if (answered) probe = std::move(*answered);
    }
    settled = classify_probed_url(target, probe, StreamingSiteCheck{});
  }
  ClassifiedTarget classified = std::move(*settled);
  if (interrupt_requested()) co_return report_stopped(road, target, classified, start);
  emit_event(app, cli.json, target_classified_record(target, summarize_target(target, classified)));

  if (const MediaTarget* media_target = std::get_if<MediaTarget>(&classified)) {
    // Without a worker, a URL that only lacked a better answer is fetched as
    // the file it may well be; pages and searches still need the worker.
    if (!plain_file_candidate(*media_target) || road.effects.media->installed()) {
      stoppable.reset();
      Task<Result<MediaOpOutcome>> route = run_media_route(*road.effects.media, target, cli);
      Result<MediaOpOutcome> media = co_await std::move(route);
      if (!media) co_return report_error(app, cli.json, media.error(), masked_url_text(target));
      if (media->claimed) {
        report_saved(app, cli, *media);
        co_return 0;
      }
      stoppable.emplace();
    }
    // Declined, or no worker to ask: fetch the trimmed text as a plain direct target.
    DirectTarget direct;
    direct.url = std::string(trim_unicode(target));
    classified = ClassifiedTarget{std::move(direct)};
  }

  Task<Result<TargetResult>> fetch = fetch_direct(road, target, classified);
  Result<TargetResult> result = co_await std::move(fetch);
  if (!result) co_return report_error(app, cli.json, result.error(), masked_url_text(target));
  record_history(app, cli.json, *result);
  write_result(road, *result);
  co_return result->exit_code;
}

// The targets in list order; the command status is the last failing target's.
// In text mode a list that had failures closes with their count among the
// targets tried. A stop (Ctrl-C, SIGTERM, SIGHUP) during a target ends the
// list: the targets after it are left for the next run, and the process then
// ends by the signal (platform/interruption.h).
Task<std::int32_t> run_targets(const Road& road, std::vector<std::string> targets, std::int32_t status) {
  std::size_t tried = 0;
  std::size_t failed = 0;
  for (std::string& target : targets) {
    Task<std::int32_t> one = run_target(road, std::move(target));
    ++tried;
    if (const std::int32_t code = co_await std::move(one); code != 0) {
      status = code;
      ++failed;
    }
    if (interrupt_requested()) {
      status = exit_status_for(OutcomeKind::Interrupted);
      break;
    }
  }
  if (!road.cli.json && tried > 1 && failed > 0) {
    road.app.output->write_line(fmt::format("{} of {} downloads failed\n", failed, tried));
  }
  co_return status;
}

}  // namespace

bool probe_due(std::string_view target) {
  const bool http = target.starts_with("http://") || target.starts_with("https://");
  return http && !is_streaming_site_url(target);
}

int run_transfers(App& app, const Cli& cli) {
  CollectedTargets collected = collect_targets(cli);
  std::int32_t status = 0;
  if (collected.input_error) {
    status = report_error(app, cli.json, *collected.input_error);
    // A list past its caps is no list of targets: nothing is downloaded.
    if (collected.input_error->kind() == OutcomeKind::Usage) return status;
  }
  if (collected.targets.empty()) {
    return report_error(app, cli.json, Outcome::usage("no download targets supplied"));
  }

  // One proxy serves every target and every client: one that cannot be a proxy
  // ends the command before the first target, whatever kinds the targets are.
  const RoadEffects& effects = app.road;
  if (Result<ProxyRoute> route = build_proxy_route(cli.proxy, *effects.env); !route) {
    return report_error(app, cli.json, route.error());
  }

  const Road road{app, cli, effects, effects.network->resolve_isp(effective_isp(app.config))};
  return app.runtime().block_on(run_targets(road, std::move(collected.targets), status));
}

}  // namespace korvel
