// The download driver's progress ticks on a hand-driven clock: the rate of
// snapshots, when a watchdog action becomes a Recycle, the watchdog's options
// and a single stream's unknown total.
#include <gtest/gtest.h>

#include <functional>

#include <asio/io_context.hpp>

#include "engine/download.h"
#include "engine/progress_ticker.h"
#include "support/recording_progress_sink.h"
#include "watchdog/fixtures.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1024 * 1024;

using test::RecordingProgressSink;

class DownloadDriver : public ::testing::Test {
 protected:
  DownloadDriver() {
    transfer_.segments.total_size = 64 * MiB;
    transfer_.speed_sample.at = start_;
  }
  ProgressTicker ticker(std::optional<WatchdogController> watchdog = std::nullopt) {
    return ProgressTicker(transfer_, sink_, std::move(watchdog),
                          EngineTiming{}.effective_progress_interval(), start_,
                          clock_);
  }
  // Moves the clock forward in 1 ms steps, ticking whenever a tick is due, with
  // `bps` bytes a second arriving meanwhile. Returns the Recycles asked for.
  int run_for(ProgressTicker& t, std::chrono::milliseconds span, std::uint64_t bps = 0) {
    int recycles = 0;
    for (const auto end = clock_->steady_now() + span; clock_->steady_now() < end; clock_->advance(1ms)) {
      if (t.due() && t.tick()) ++recycles;
      transfer_.downloaded += bps / 1000;
    }
    return recycles;
  }
  static WatchdogController watchdog(WatchdogOptions o = test::road_options()) {
    return new_watchdog(o, test::fixed_clock(1700000000.0));
  }

  // A table case's own transfer of 64 MiB with its sink and clock, from the
  // fixture's start.
  struct CaseTransfer {
    explicit CaseTransfer(SteadyTime from) : start(from) {
      transfer.segments.total_size = 64 * MiB;
      transfer.speed_sample.at = start;
    }
    // Ticks with `watchdog` until `span` after the start, in 1 ms steps, each
    // step first calling `step` with the time; the Recycles asked for.
    int run(WatchdogController watchdog, std::chrono::milliseconds span,
            const std::function<void(SteadyTime now)>& step) {
      ProgressTicker t(transfer, sink, std::move(watchdog), 100ms, start, clock);
      int recycles = 0;
      for (; clock->steady_now() < start + span; clock->advance(1ms)) {
        step(clock->steady_now());
        if (t.due() && t.tick()) ++recycles;
      }
      return recycles;
    }

    SteadyTime start;
    asio::io_context io;
    SharedTransfer transfer{io.get_executor(), 0};
    RecordingProgressSink sink;
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(test::unix_time(0), start);
  };

  asio::io_context io_;
  SharedTransfer transfer_{io_.get_executor(), 0};
  RecordingProgressSink sink_;
  SteadyTime start_{std::chrono::hours(1000)};
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>(test::unix_time(0), start_);
};

TEST_F(DownloadDriver, TenSnapshotsASecondFromTheStart) {
  auto t = ticker();
  EXPECT_EQ(run_for(t, 1000ms, 2 * MiB), 0);
  ASSERT_EQ(sink_.snapshots.size(), 10u);
  EXPECT_TRUE(sink_.actions.empty());  // no watchdog without transfer options
  EXPECT_EQ(sink_.snapshots[0].downloaded_bytes, 0u);  // due at once
  EXPECT_EQ(t.next_tick(), start_ + 1000ms);
  // A late wake-up runs the missed ticks one after another, keeping the schedule.
  clock_->advance(250ms);
  EXPECT_TRUE(t.due());
  t.tick();
  t.tick();
  t.tick();
  EXPECT_FALSE(t.due());
  EXPECT_EQ(sink_.snapshots.size(), 13u);
}

// The periodic cycle of the road's watchdog settings asks for a recycle after
// five seconds; only a running transfer over ranges gets it.
TEST_F(DownloadDriver, RecycleOnlyForARunningTransferOverRanges) {
  const struct {
    const char* name;
    OneStream stream;
    TransferStatus status;
    bool recycles;
  } cases[] = {
      {"running over ranges", OneStream::No, TransferStatus::Running, true},
      {"paused", OneStream::No, TransferStatus::Paused, true},
      {"single stream", OneStream::NoRanges, TransferStatus::Running, false},
      {"fell back to one stream", OneStream::RangesIgnored, TransferStatus::Running, false},
      {"ranges stopped paying", OneStream::RangesDoNotPay, TransferStatus::Running, false},
      {"completed", OneStream::No, TransferStatus::Completed, false},
      {"failed", OneStream::No, TransferStatus::Failed, false},
      {"cancelled", OneStream::No, TransferStatus::Cancelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaseTransfer one(start_);
    one.transfer.segments.stream.enter(c.stream);
    set_transfer_status(one.transfer, c.status);
    const int recycles = one.run(watchdog(), 6s, [&](SteadyTime) { one.transfer.downloaded += 2 * MiB / 1000; });
    int recycling_actions = 0;
    for (const auto& a : one.sink.actions) recycling_actions += is_recycle_action(a.action);
    EXPECT_EQ(one.sink.actions.size(), one.sink.snapshots.size());
    EXPECT_GE(recycling_actions, 1);  // the action is reported either way
    EXPECT_EQ(recycles, c.recycles ? recycling_actions : 0);
  }
}

// A recycle's reason names the connections the coordinator would replace:
// of two streaming alike, none; of two where one went idle, that one. (The
// watchdog alone would name all eight of its connections either way.)
TEST_F(DownloadDriver, RecycleReasonNamesTheConnectionsCycled) {
  const struct {
    const char* name;
    bool one_idle;
    const char* cycling;
  } cases[] = {
      {"alike", false, "cycling 0 RPC sockets"},
      {"one idle", true, "cycling 1 RPC sockets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaseTransfer one(start_);
    SharedTransfer& transfer = one.transfer;
    for (std::uint32_t id = 0; id < 2; ++id) worker_activity(transfer, id).head(start_);
    one.run(watchdog(), 6s, [&](SteadyTime now) {
      transfer.downloaded += 2 * MiB / 1000;
      note_delivered(transfer, 0, MiB / 1000, now);
      if (!c.one_idle || now < start_ + 2s) note_delivered(transfer, 1, MiB / 1000, now);
    });
    std::vector<std::string> reasons;
    for (const auto& a : one.sink.actions) {
      if (is_recycle_action(a.action)) reasons.push_back(a.reason);
    }
    ASSERT_EQ(reasons.size(), 1u);  // the periodic cycle at 5 s
    EXPECT_NE(reasons[0].find(c.cycling), std::string::npos) << reasons[0];
  }
}

TEST_F(DownloadDriver, RecyclingActionKinds) {
  EXPECT_TRUE(is_recycle_action(WatchdogActionType::tier2_pause_unpause));
  EXPECT_TRUE(is_recycle_action(WatchdogActionType::resilience_recycle));
  EXPECT_TRUE(is_recycle_action(WatchdogActionType::adjust_connections));
  EXPECT_FALSE(is_recycle_action(WatchdogActionType::none));
}

TEST_F(DownloadDriver, WatchdogOptionsClampConnectionsAndAllowRecycleOnlyWithRanges) {
  TransferOptions o;
  o.host = "h.example";
  o.network_id = "net";
  o.hour_bucket = 4;
  o.floor_bps = 123.0;
  o.cooldown_secs = 3.0;
  o.period_secs = 7.0;
  o.reserved = 5;
  o.straggler_ratio = 2.5;
  o.grace_secs = 9;
  o.connections = 3;  // the request's count wins
  o.ramp_samples = 4;
  o.sustained_lows = 6;
  o.use_profiles = false;
  o.mode = WatchdogMode::v1;
  const std::pair<std::uint32_t, std::int32_t> counts[] = {
      {0, 1}, {1, 1}, {8, 8}, {16, 16}, {17, 16}, {4000000000u, 16}};
  for (const auto& [asked, given] : counts) {
    EXPECT_EQ(watchdog_options_for(o, asked, true).connections, given) << asked;
  }
  const WatchdogOptions w = watchdog_options_for(o, 8, false);
  EXPECT_EQ(w.host, "h.example");
  EXPECT_EQ(w.network_id, "net");
  EXPECT_EQ(w.hour_bucket, 4u);
  EXPECT_EQ(w.floor_bps, 123.0);
  EXPECT_EQ(w.cooldown_secs, 3.0);
  EXPECT_EQ(w.period_secs, 7.0);
  EXPECT_EQ(w.reserved, 5u);
  EXPECT_EQ(w.straggler_ratio, 2.5);
  EXPECT_EQ(w.grace_secs, 9);
  EXPECT_EQ(w.ramp_samples, 4);
  EXPECT_EQ(w.sustained_count, 6);
  EXPECT_FALSE(w.profile_lookup_enabled);
  EXPECT_EQ(w.mode, WatchdogMode::v1);
  EXPECT_FALSE(w.supports_range);
  EXPECT_TRUE(watchdog_options_for(o, 8, true).supports_range);

  // Without ranges the watchdog itself never decides to recycle.
  auto t = ticker(watchdog(watchdog_options_for(o, 8, false)));
  EXPECT_EQ(run_for(t, 20s, MiB), 0);
  for (const auto& a : sink_.actions) EXPECT_FALSE(is_recycle_action(a.action)) << a.reason;
}

// The user's own rate limit is no throttle: at or below the floor the
// watchdog is off for the transfer (no action, no recycle); above the floor,
// a transfer held below the floor is still recycled.
TEST_F(DownloadDriver, RateLimitAtOrBelowTheFloorTurnsTheWatchdogOff) {
  constexpr std::uint64_t kFloor = 4 * MiB;
  const struct {
    const char* name;
    std::optional<std::uint64_t> rate_limit;
    std::uint64_t speed;  // what arrives each second
    bool watched;
  } cases[] = {
      {"no limit", std::nullopt, MiB, true},
      {"a limit of 0 sets none", 0, MiB, true},
      {"limit below the floor", MiB, MiB, false},
      {"limit at the floor", kFloor, kFloor, false},
      {"limit above the floor, speed below it", kFloor + 1, MiB, true},
  };
  TransferOptions o;  // the road's timings and mode
  o.floor_bps = static_cast<double>(kFloor);
  o.use_profiles = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaseTransfer one(start_);
    const int recycles = one.run(watchdog(watchdog_options_for(o, 8, true, c.rate_limit)), 20s,
                                 [&](SteadyTime) { one.transfer.downloaded += c.speed / 1000; });
    int acted = 0;
    for (const auto& a : one.sink.actions) acted += a.action != WatchdogActionType::none;
    if (c.watched) {
      EXPECT_GE(recycles, 1);
    } else {
      EXPECT_EQ(acted, 0);
      EXPECT_EQ(recycles, 0);
    }
  }
}

// A server that rations its rate sends a burst about once a second: 8 MiB a
// second in 100 ms bursts is 8 MiB/s to the watchdog, above its 4 MiB/s
// floor, and never a low sample once the window is full; the progress line
// still shows the speed of its last tenth of a second.
TEST_F(DownloadDriver, WatchdogSeesTheRateOfBurstsOnceASecond) {
  TransferOptions o;
  o.floor_bps = 4.0 * MiB;
  o.use_profiles = false;
  o.period_secs = 0;  // only the low-speed rule
  auto t = ticker(watchdog(watchdog_options_for(o, 8, true)));
  int recycles = 0;
  for (const auto end = start_ + 20s; clock_->steady_now() < end; clock_->advance(1ms)) {
    const auto in_second = (clock_->steady_now() - start_) % 1s;
    if (in_second < 100ms) transfer_.downloaded += 8 * MiB / 100;
    if (t.due() && t.tick()) ++recycles;
  }
  EXPECT_EQ(recycles, 0);
  std::size_t zero_lines = 0;
  for (std::size_t i = 30; i < sink_.actions.size(); ++i) {
    EXPECT_GE(sink_.actions[i].speed_bps, 7.0 * MiB) << i;
    zero_lines += sink_.snapshots[i].speed_bps == 0;
  }
  EXPECT_GT(zero_lines, 100u);
}

TEST_F(DownloadDriver, SingleStreamTotalStaysUnknownUntilTheEnd) {
  transfer_.segments.stream.enter(OneStream::NoRanges);
  auto t = ticker();
  run_for(t, 2s, MiB);
  ASSERT_EQ(sink_.snapshots.size(), 20u);
  for (const auto& s : sink_.snapshots) EXPECT_EQ(s.total(), std::nullopt) << s.downloaded_bytes;
  EXPECT_GT(sink_.snapshots.back().downloaded_bytes, 0u);
  transfer_.finished = true;
  run_for(t, 100ms);
  EXPECT_EQ(sink_.snapshots.back().total(), transfer_.downloaded);
}

}  // namespace
}  // namespace korvel
