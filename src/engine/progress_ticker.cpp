/*
 * Turns the shared transfer's counters into a progress snapshot for the sink, then into a speed
 * sample for the watchdog. A tick moves the schedule on first, reports progress and pending
 * notices next, and asks the watchdog last, so the sink already has the snapshot when an action
 * reaches it. The speed window carries over from tick to tick and is fed just when there is a
 * watchdog.
 */
#include "engine/progress_ticker.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "engine/download.h"
#include "engine/request_pays.h"

namespace korvel {

// next_ is initialised from start_, which works because the class declares start_ before next_.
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
  // Counts from the previous due time, not from now, so a late tick does not shift the schedule.
  // With a 100 ms period, a first tick run at 350 ms leaves next_ at 100 ms, and ticks stay due
  // until next_ reaches 400 ms.
  next_ += period_;
  const ProgressSnapshot snapshot = progress_snapshot(transfer_, clock_->steady_now());
  sink_.on_progress(snapshot);
  report_notices();
  if (!watchdog_) return false;
  WatchdogSample sample;
  sample.elapsed = elapsed_seconds();
  sample.speed = watchdog_speed(snapshot.downloaded_bytes, clock_->steady_now());
  sample.cyclable = cyclable(clock_->steady_now());
  sample.connection_speeds = connection_rates(transfer_, clock_->steady_now());
  const WatchdogAction action = watchdog_tick(*watchdog_, std::move(sample));
  sink_.on_watchdog_action(action);
  return is_recycle_action(action.action) && may_recycle();
}

void ProgressTicker::report_notices() {
  if (auto failure = transfer_.state_file->take_unreported_failure()) sink_.on_state_not_saved(*failure);
  for (const RejectedUri& mirror : transfer_.uri_pool->take_rejected()) sink_.on_mirror_rejected(mirror);
  for (const DroppedUri& mirror : transfer_.uri_pool->take_dropped()) sink_.on_mirror_dropped(mirror);
}

// Clearing the window when the count drops keeps its byte counts from decreasing, so the unsigned
// subtraction below cannot wrap.
double ProgressTicker::watchdog_speed(std::uint64_t downloaded, SteadyTime now) {
  // A transfer that started over counts from its new start.
  if (!window_.empty() && downloaded < window_.back().second) window_.clear();
  // The trimming leaves in front the newest sample at least two seconds old, once there is one:
  // with samples at 0, 1, 2 and 3 s, the one at 0 is dropped and the span is 2 s.
  window_.emplace_back(now, downloaded);
  while (window_.size() > 2 && now - window_[1].first >= kWatchdogSpeedWindow) window_.pop_front();
  // Until the window is full, the speed since its first tick, over half the
  // window at least: the first burst of a transfer is no rate.
  const auto& [at, bytes] = window_.front();
  // The floor also prevents a division by zero at the first tick, where the front is the sample
  // just added. 500,000 bytes gained in 0.1 s count as 500,000 B/s, not 5,000,000.
  const auto span = std::max<std::chrono::nanoseconds>(now - at, kWatchdogSpeedWindow / 2);
  return static_cast<double>(downloaded - bytes) / std::chrono::duration<double>(span).count();
}

// Worker ids are the indexes of the activity list, so the candidates are sought among 0 to size -
// 1.
std::uint32_t ProgressTicker::cyclable(SteadyTime now) {
  if (!may_recycle() || transfer_.recycling.active()) return 0;
  std::vector<std::uint32_t> ids(transfer_.activity.size());
  std::iota(ids.begin(), ids.end(), 0u);
  return static_cast<std::uint32_t>(recycle_candidates(transfer_, ids, now).ids.size());
}

bool ProgressTicker::may_recycle() {
  return !is_terminal(transfer_.status) && !transfer_.segments.stream.one();
}

}  // namespace korvel
