#include "engine/progress_ticker.h"

#include "engine/download.h"

namespace korvel {

ProgressTicker::ProgressTicker(SharedTransfer& transfer, ProgressSink& sink,
                               std::optional<WatchdogController> watchdog,
                               std::chrono::nanoseconds period, SteadyTime start,
                               std::shared_ptr<const Clock> clock)
    : transfer_(transfer),
      sink_(sink),
      watchdog_(std::move(watchdog)),
      period_(period),
      clock_(clock ? std::move(clock) : real_clock()),
      start_(start),
      next_(start_) {}

double ProgressTicker::elapsed_seconds() const {
  const SteadyTime now = clock_->steady_now();
  return now > start_ ? std::chrono::duration<double>(now - start_).count() : 0.0;
}

bool ProgressTicker::tick() {
  next_ += period_;
  const ProgressSnapshot snapshot = progress_snapshot(transfer_, clock_->steady_now());
  sink_.on_progress(snapshot);
  if (!watchdog_) return false;
  WatchdogSample sample;
  sample.elapsed = elapsed_seconds();
  sample.speed = static_cast<double>(snapshot.speed_bps);
  const WatchdogAction action = watchdog_tick(*watchdog_, std::move(sample));
  sink_.on_watchdog_action(action);
  return is_recycle_action(action.action) && may_recycle();
}

bool ProgressTicker::may_recycle() {
  return !is_terminal(transfer_.status) && !transfer_.single_stream &&
         !transfer_.segments.ranges_ignored;
}

}  // namespace korvel
