#include "engine/download.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "engine/engine_client.h"
#include "engine/transfer_setup.h"
#include "watchdog/controller.h"

namespace korvel {

namespace {
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  const auto now = Clock::now();
  return now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
}
}  // namespace

WatchdogOptions watchdog_options_for(const TransferOptions& o, std::uint32_t connections,
                                     bool accept_ranges) {
  WatchdogOptions w;
  w.host = o.host;
  w.network_id = o.network_id;
  w.hour_bucket = o.hour_bucket;
  w.floor_bps = o.floor_bps;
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
                                           ProgressSink& sink, TransferLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  const Clock::time_point start = Clock::now();
  const DownloadRequest& request = probed.request;
  const ProbeResult& probe = probed.probe;

  auto client = build_engine_client(request.proxy, request.ip_family,
                                    timing.effective_connect_timeout(), request.doh_endpoint);
  if (!client) co_return client.error();
  Executor ex = co_await asio::this_coro::executor;
  auto opened = open_segmented_transfer(ex, request, probe, std::move(*client), limits);
  if (!opened) co_return opened.error();
  SharedTransfer& t = *opened->shared;
  CommandChannel& commands = *opened->command_sender;
  CoordinatorJoin& join = *opened->coordinator;

  std::optional<WatchdogController> watchdog;
  if (request.transfer_options) {
    watchdog.emplace(new_watchdog(
        watchdog_options_for(*request.transfer_options, request.connections, probe.accept_ranges),
        system_wall_clock()));
  }

  const auto period = timing.effective_progress_interval();
  asio::steady_timer timer(ex);
  Clock::time_point next_tick = start;
  bool cancelled = false;
  while (!join.result) {
    if (Clock::now() < next_tick) {
      timer.expires_at(next_tick);
      co_await (join.done.wait() || timer.async_wait(asio::use_awaitable));
      continue;
    }
    next_tick += period;
    const ProgressSnapshot snapshot = progress_snapshot(t);
    sink.on_progress(snapshot);
    if (watchdog) {
      WatchdogSample sample;
      sample.elapsed = seconds_since(start);
      sample.speed = static_cast<double>(snapshot.speed_bps);
      const WatchdogAction action = watchdog_tick(*watchdog, std::move(sample));
      sink.on_watchdog_action(action);
      if (is_recycle_action(action.action)) {
        bool ranges_ignored = false;
        {
          std::lock_guard lock(t.segments_mutex);
          ranges_ignored = t.segments.ranges_ignored;
        }
        if (!is_terminal(transfer_status(t)) && !t.single_stream && !ranges_ignored) {
          // A full channel already holds a command the coordinator will see;
          // a closed one belongs to a transfer that has ended.
          (void)commands.try_send(TransferCommand::recycle());
        }
      }
    }
    if (request.cancel_flag && request.cancel_flag->load()) {
      (void)commands.try_send(TransferCommand::cancel());
      cancelled = true;
      break;
    }
  }

  const double elapsed = seconds_since(start);
  const Result<TransferSummary> result =
      cancelled ? Result<TransferSummary>(cancelled_error()) : std::move(*join.result);
  if (result) co_return download_succeeded(result->dest, result->downloaded, elapsed, probe.checksum);
  const std::uint64_t bytes = progress_snapshot(t).downloaded_bytes;
  co_return download_failed(result.error(), bytes, elapsed, probe.checksum);
}

}  // namespace korvel
