// The download driver's progress tick, apart from its waiting: one tick hands a
// progress snapshot to the caller's sink and, when the transfer has a watchdog,
// one speed sample to it and its action to the sink, and says whether that
// action restarts the transfer's connections. Ticks are due every period from
// the start; the clock is injected so that tests drive it by hand.
//
// The watchdog is given the speed over the last two seconds, not the progress
// line's tenth of a second: a server that rations its rate sends in bursts
// about once a second, and a short window would read 0 B/s between them.
// Before the window is full (the first two seconds, and after a restart) the
// watchdog is given the speed since the window's first tick, taken over one
// second at least: a transfer throttled after its first bytes is seen from its
// start, and its first burst counts as no more than a second's worth.
//
// A recycle's reason names the connections the coordinator would replace at
// that moment (recycle_candidates over every worker): none while a recycle
// is under way or the transfer may not recycle, so that a reason never says
// more connections are cycled than are.
//
// Error conventions: nothing here fails; a failed checkpoint is handed to the
// sink's on_state_not_saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "engine/progress.h"
#include "engine/shared_transfer.h"
#include "platform/clock.h"
#include "watchdog/controller.h"

namespace korvel {

class ProgressTicker {
 public:
  // `transfer` and `sink` must outlive the ticker. The first tick is due at
  // `start`, when the download began; the clock defaults to the real one.
  ProgressTicker(SharedTransfer& transfer, ProgressSink& sink,
                 std::optional<WatchdogController> watchdog, std::chrono::nanoseconds period,
                 SteadyTime start, std::shared_ptr<const Clock> clock = nullptr);

  bool due() const { return clock_->steady_now() >= next_; }
  SteadyTime next_tick() const { return next_; }
  double elapsed_seconds() const;

  // Runs one tick and schedules the next one a period later. True when the
  // coordinator should get a Recycle: a recycling action while the transfer
  // runs over ranges (not single-stream, not fallen back to one stream) and
  // has not ended.
  bool tick();

  // Hands the sink the transfer's first failed state write, once, and each
  // mirror rejected since the last call; each tick does, and the driver once
  // more when its loop ends.
  void report_notices();

 private:
  bool may_recycle();
  std::uint32_t cyclable(SteadyTime now);
  double watchdog_speed(std::uint64_t downloaded, SteadyTime now);

  SharedTransfer& transfer_;
  ProgressSink& sink_;
  std::optional<WatchdogController> watchdog_;
  std::chrono::nanoseconds period_;
  std::shared_ptr<const Clock> clock_;
  SteadyTime start_;
  SteadyTime next_;
  // (when, committed bytes) at the ticks of the watchdog's speed window.
  std::deque<std::pair<SteadyTime, std::uint64_t>> window_;
};

inline constexpr std::chrono::seconds kWatchdogSpeedWindow{2};

}  // namespace korvel
