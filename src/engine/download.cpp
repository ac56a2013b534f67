#include "engine/download.h"

#include "engine/checkpoint.h"
#include "engine/engine_client.h"
#include "engine/progress_ticker.h"
#include "engine/transfer_setup.h"
#include "platform/clock.h"
#include "platform/interruption.h"
#include "watchdog/controller.h"

namespace korvel {

namespace {

// How often the driver looks for the coordinator's end after a cancel (it is
// woken at the end itself; this only bounds a missed wake-up).
constexpr std::chrono::milliseconds kCancelLook{100};

bool ended_as_cancelled(const Result<TransferSummary>& result) {
  return !result && result.error().kind() == OutcomeKind::Interrupted;
}

}  // namespace

WatchdogOptions watchdog_options_for(const TransferOptions& o, std::uint32_t connections,
                                     bool accept_ranges, std::optional<std::uint64_t> rate_limit) {
  WatchdogOptions w;
  w.host = o.host;
  w.network_id = o.network_id;
  w.hour_bucket = o.hour_bucket;
  // A limit of 0 sets no limit.
  const bool capped_below_floor =
      rate_limit && *rate_limit > 0 && static_cast<double>(*rate_limit) <= o.floor_bps;
  w.floor_bps = capped_below_floor ? 0.0 : o.floor_bps;
  w.cooldown_secs = o.cooldown_secs;
  w.period_secs = o.period_secs;
  w.reserved = o.reserved;
  w.straggler_ratio = o.straggler_ratio;
  w.grace_secs = o.grace_secs;
  w.connections = static_cast<std::int32_t>(clamp_connections(connections));
  w.ramp_samples = static_cast<std::int32_t>(o.ramp_samples);
  w.sustained_count = static_cast<std::int32_t>(o.sustained_lows);
  w.supports_range = accept_ranges;
  w.profile_lookup_enabled = o.use_profiles;
  w.mode = o.mode;
  return w;
}

bool is_recycle_action(WatchdogActionType type) {
  return type == WatchdogActionType::tier2_pause_unpause ||
         type == WatchdogActionType::resilience_recycle ||
         type == WatchdogActionType::adjust_connections;
}

Task<Result<DownloadOutcome>> run_download(ProbedDownload probed, EngineTiming timing,
                                           ProgressSink& sink, TransferLimits limits,
                                           EngineClientCache* clients) {
  const SteadyTime start = real_clock()->steady_now();
  const DownloadRequest& request = probed.request;
  const ProbeResult& probe = probed.probe;

  EngineClientCache own;
  auto client = client_for(request, timing, clients != nullptr ? *clients : own);
  if (!client) co_return client.error();
  Executor ex = co_await asio::this_coro::executor;
  auto opened = open_segmented_transfer(ex, request, probe, std::move(*client), limits);
  if (!opened) co_return opened.error();
  if (opened->not_continued) sink.on_state_not_continued(*opened->not_continued);
  for (const ResumeNote& note : opened->notes) sink.on_resume_note(note);
  SharedTransfer& t = *opened->shared;
  CommandChannel& commands = *opened->command_sender;
  CoordinatorJoin& join = *opened->coordinator;

  std::optional<WatchdogController> watchdog;
  if (request.transfer_options) {
    watchdog.emplace(new_watchdog(
        watchdog_options_for(*request.transfer_options, request.connections, probe.accept_ranges,
                             request.rate_limit),
        real_clock()));
  }
  ProgressTicker ticker(t, sink, std::move(watchdog), timing.effective_progress_interval(),
                        start);

  // Ctrl-C, SIGTERM or SIGHUP from here on stops the transfer with its state saved.
  const InterruptWindow interruptible;
  bool cancelled = false;
  // The first tick, due at the start, comes before the first look at the end:
  // a transfer that ends without waiting for anything (an empty file) still
  // shows once.
  for (bool first = true; first || !join.result; first = false) {
    if (!ticker.due()) {
      co_await join.done.wait_until(ticker.next_tick());
      continue;
    }
    // A full channel already holds a command the coordinator will see; a
    // closed one belongs to a transfer that has ended.
    if (ticker.tick()) (void)commands.try_send(TransferCommand::recycle());
    if ((request.cancel_flag && request.cancel_flag->load()) || interrupt_requested()) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    // The coordinator stops every connection first; what they wrote is then
    // on disk before the last state that claims it. A full channel is tried
    // again; a closed one belongs to a transfer that has ended.
    bool sent = commands.try_send(TransferCommand::cancel());
    while (!join.result) {
      co_await join.done.wait_until(real_clock()->steady_now() + kCancelLook);
      if (!sent) sent = commands.try_send(TransferCommand::cancel());
    }
    if (ended_as_cancelled(*join.result)) {
      Task<Status> last = write_last_checkpoint(opened->shared);
      (void)co_await std::move(last);
    }
  }

  ticker.report_notices();
  const double elapsed = ticker.elapsed_seconds();
  // A transfer that ended by itself before the cancel reached it keeps its own end.
  const Result<TransferSummary> result = std::move(*join.result);
  if (result) co_return download_succeeded(result->dest, result->downloaded, elapsed, probe.checksum);
  const std::uint64_t bytes = progress_snapshot(t).downloaded_bytes;
  co_return download_failed(result.error(), bytes, elapsed, probe.checksum);
}

}  // namespace korvel
