// The watchdog's rules, driven by sample sequences against a fixed clock.
#include "watchdog/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

namespace korvel {
namespace {

using test::KiB;
using test::MiB;

constexpr double kClockSeconds = 1700000000.25;

using Kind = WatchdogActionType;

using test::road_options;
using test::with;

// Builds a sample sequence.
struct Seq {
  std::vector<WatchdogSample> samples;

  Seq& at(double elapsed, double speed) {
    WatchdogSample s;
    s.elapsed = elapsed;
    s.speed = speed;
    samples.push_back(std::move(s));
    return *this;
  }
  // One sample per second from `from` to `to`, inclusive.
  Seq& run(int from, int to, double speed) {
    for (int e = from; e <= to; ++e) at(e, speed);
    return *this;
  }
  Seq& conns(double elapsed, double speed, std::vector<double> speeds) {
    at(elapsed, speed);
    samples.back().connection_speeds = std::move(speeds);
    return *this;
  }
  Seq& trigger(double elapsed, WatchdogTrigger kind, std::string detail) {
    at(elapsed, 0.0);
    samples.back().trigger = kind;
    samples.back().trigger_detail = std::move(detail);
    return *this;
  }
};

struct Expect {
  Kind action;
  std::uint64_t cycle;
  double threshold;
  double p90;
  std::string reason = "";
  std::optional<std::string> resilience = std::nullopt;
};

struct Case {
  std::string name;
  WatchdogOptions options;
  std::vector<WatchdogSample> samples;
  std::map<std::size_t, Expect> expects;  // by sample index; every other sample gives none
};

// Shown after the case's name in test lists.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.samples.size() << " samples, " << c.expects.size() << " checked decisions";
}

std::vector<Case> cases() {
  const auto no_period = with(road_options(), [](auto& o) { o.period_secs = 0.0; });
  std::vector<Case> all;

  // Each recycle pays (the speed after it comes to half as much again), so
  // none waits longer than the period.
  all.push_back({"periodic_cycle", road_options(),
                 Seq().run(1, 5, 2 * MiB).run(6, 10, 3 * MiB).run(11, 16, 4.5 * MiB).samples,
                 {{4, {Kind::tier2_pause_unpause, 1, MiB, 2 * MiB,
                       "Periodic 5s cycle (speed 2.0 MB/s); cycling 8 RPC sockets"}},
                  {5, {Kind::none, 1, MiB, 2.5 * MiB}},  // inside the cooldown
                  {9, {Kind::tier2_pause_unpause, 2, MiB, 3 * MiB,
                       "Periodic 5s cycle (speed 3.0 MB/s); cycling 8 RPC sockets"}},
                  {14, {Kind::tier2_pause_unpause, 3, MiB, 4.5 * MiB,
                        "Periodic 5s cycle (speed 4.5 MB/s); cycling 8 RPC sockets"}}}});

  {
    Seq seq;
    for (int i = 1; i <= 10; ++i) seq.at(0.5 * i, i <= 5 ? 3 * MiB : 4.5 * MiB);
    all.push_back({"periodic_fractional_period",
                   with(road_options(), [](auto& o) { o.period_secs = 2.5; }), seq.samples,
                   {{4, {Kind::tier2_pause_unpause, 1, MiB, 3 * MiB,
                         "Periodic 2.5s cycle (speed 3.0 MB/s); cycling 8 RPC sockets"}},
                    {8, {Kind::none, 1, MiB, 4.5 * MiB}},  // cooldown over, period not yet
                    {9, {Kind::tier2_pause_unpause, 2, MiB, 4.5 * MiB,
                         "Periodic 2.5s cycle (speed 4.5 MB/s); cycling 8 RPC sockets"}}}});
  }

  all.push_back({"grace_holds_until_elapsed_reaches_it",
                 with(road_options(), [](auto& o) { o.grace_secs = 8; }),
                 Seq().run(1, 9, 512 * KiB).samples,
                 {{6, {Kind::none, 0, MiB, 512 * KiB}},
                  {7, {Kind::tier2_pause_unpause, 1, MiB, 512 * KiB,
                       "Periodic 5s cycle (speed 512.0 KB/s); cycling 8 RPC sockets"}}}});

  {
    Seq seq;
    // The speed changes at every recycle (it halves, or doubles), so no
    // recycle waits for the last one to pay.
    seq.run(2, 6, 512 * KiB).run(7, 13, 200 * KiB).at(14, 2 * MiB).run(15, 19, 80 * KiB);
    all.push_back({"five_lows_recycle_then_sustained_mark", no_period, seq.samples,
                   {{4, {Kind::tier2_pause_unpause, 1, MiB, 512 * KiB,
                         "Speed 512.0 KB/s < 1.0 MB/s floor; cycling 8 RPC sockets"}},
                    {5, {Kind::none, 1, MiB, 512 * KiB}},  // cooldown restarts the streak
                    {10, {Kind::tier2_pause_unpause, 2, MiB, 512 * KiB,
                          "Speed 200.0 KB/s < 1.0 MB/s floor; cycling 8 RPC sockets"
                          " (sustained throttle)"}},
                    {17, {Kind::tier2_pause_unpause, 3, MiB, 512 * KiB,
                          "Speed 80.0 KB/s < 1.0 MB/s floor; cycling 8 RPC sockets"}}}});
  }

  {
    Seq seq;
    seq.run(2, 5, 512 * KiB).at(6, 2 * MiB).run(7, 10, 512 * KiB).at(11, 2 * MiB);
    seq.run(12, 16, 512 * KiB);
    // Thirteen lows and two goods: p90 interpolates 0.4 x 512 KiB + 0.6 x 2 MiB.
    all.push_back({"sustained_lows_count_across_good_samples", no_period, seq.samples,
                   {{14, {Kind::tier2_pause_unpause, 1, MiB, 0.4 * 512 * KiB + 0.6 * 2 * MiB,
                          "Speed 512.0 KB/s < 1.0 MB/s floor; cycling 8 RPC sockets"
                          " (sustained throttle)"}}}});
  }

  {
    const auto v2 = with(no_period, [](auto& o) {
      o.mode = WatchdogMode::v2;
      o.floor_bps = 100 * KiB;
    });
    Seq seq;
    seq.run(2, 4, MiB).run(5, 9, 400 * KiB);
    all.push_back({"adaptive_floor_rises_with_p90", v2, seq.samples,
                   {{0, {Kind::none, 0, 100 * KiB, 0.0}},
                    {1, {Kind::none, 0, 100 * KiB, 0.0}},
                    {2, {Kind::none, 0, 512 * KiB, MiB}},
                    {7, {Kind::tier2_pause_unpause, 1, 512 * KiB, MiB,
                         "Speed 400.0 KB/s < 512.0 KB/s floor; cycling 8 RPC sockets"}}}});
    all.push_back({"fixed_floor_ignores_p90",
                   with(v2, [](auto& o) { o.mode = WatchdogMode::v1; }), seq.samples,
                   {{2, {Kind::none, 0, 100 * KiB, MiB}}, {7, {Kind::none, 0, 100 * KiB, MiB}}}});
  }

  {
    Seq seq;
    seq.conns(2, 4 * MiB, {MiB, 100000}).conns(3, 4 * MiB, {MiB, 100000});
    seq.at(4, 4 * MiB);                            // cooldown
    seq.conns(5, 4 * MiB, {MiB, 100000});          // first of a new streak
    seq.at(6, 4 * MiB);                            // no per-connection speeds: streak ends
    seq.conns(7, 4 * MiB, {MiB, NAN, 100000});     // first again
    seq.conns(8, 4 * MiB, {60000, 1000});          // fastest below 64 KiB/s: streak ends
    seq.conns(9, 4 * MiB, {60000, 1000});
    all.push_back({"straggler_needs_two_in_a_row", no_period, seq.samples,
                   {{1, {Kind::tier2_pause_unpause, 1, MiB, 0.0,
                         "Straggler connection 97.7 KB/s < 1.0 MB/s/4; cycling 8 RPC sockets"}}}});
  }

  {
    Seq seq;
    seq.conns(2, 4 * MiB, {2 * MiB, 500000}).conns(3, 4 * MiB, {2 * MiB, 500000});
    all.push_back({"straggler_ratio_shown_truncated",
                   with(no_period, [](auto& o) { o.straggler_ratio = 2.9; }), seq.samples,
                   {{1, {Kind::tier2_pause_unpause, 1, MiB, 0.0,
                         "Straggler connection 488.3 KB/s < 2.0 MB/s/2; cycling 8 RPC sockets"}}}});
  }

  {
    Seq seq;
    seq.at(1, 2 * MiB);
    seq.trigger(3, WatchdogTrigger::net_change, "wifi changed");
    seq.trigger(4, WatchdogTrigger::wake, "resumed");  // inside the cooldown
    seq.at(4.5, 2 * MiB);
    seq.trigger(6, WatchdogTrigger::stall, "no bytes for 30s");
    all.push_back({"triggers_inside_and_outside_cooldown", road_options(), seq.samples,
                   {{1, {Kind::resilience_recycle, 1, MiB, 0.0, "[net_change] wifi changed",
                         "net_change"}},
                    {2, {Kind::none, 0, 0.0, 0.0}},
                    {3, {Kind::none, 1, MiB, 0.0}},  // history was emptied by the trigger
                    {4, {Kind::resilience_recycle, 2, MiB, 0.0, "[stall] no bytes for 30s",
                         "stall"}}}});
  }

  {
    const auto no_range = with(road_options(), [](auto& o) { o.supports_range = false; });
    all.push_back({"trigger_without_range_only_names_itself", no_range,
                   Seq().trigger(3, WatchdogTrigger::wake, "lid opened").samples,
                   {{0, {Kind::none, 0, MiB, 0.0, "", "wake"}}}});
    all.push_back({"no_recycle_without_range_support", no_range,
                   Seq().run(2, 13, 512 * KiB).samples,
                   {{4, {Kind::none, 0, MiB, 512 * KiB}}, {11, {Kind::none, 0, MiB, 512 * KiB}}}});
  }

  {
    Seq seq;
    seq.run(1, 12, 512 * KiB).trigger(13, WatchdogTrigger::stall, "stuck");
    all.push_back({"floor_zero_disables", with(road_options(), [](auto& o) { o.floor_bps = 0; }),
                   seq.samples, {{11, {Kind::none, 0, 0.0, 0.0}}, {12, {Kind::none, 0, 0.0, 0.0}}}});
    all.push_back({"mode_off_disables",
                   with(road_options(), [](auto& o) { o.mode = WatchdogMode::off; }), seq.samples,
                   {{11, {Kind::none, 0, 0.0, 0.0}}, {12, {Kind::none, 0, 0.0, 0.0}}}});
  }
  return all;
}

class WatchdogRules : public ::testing::TestWithParam<Case> {};

TEST_P(WatchdogRules, ReproducesEveryDecision) {
  const Case& c = GetParam();
  auto controller = new_watchdog(c.options, test::fixed_clock(kClockSeconds));
  for (std::size_t i = 0; i < c.samples.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i) + " at " + std::to_string(c.samples[i].elapsed));
    const WatchdogAction a = watchdog_tick(controller, c.samples[i]);
    EXPECT_EQ(a.timestamp, 1700000000.25);
    EXPECT_EQ(a.mode, c.options.mode);
    EXPECT_EQ(a.speed_bps, c.samples[i].speed);
    EXPECT_EQ(a.connections, static_cast<std::uint32_t>(controller.connections));
    EXPECT_FALSE(a.action_ip_family.has_value());
    const auto it = c.expects.find(i);
    if (it == c.expects.end()) {
      EXPECT_EQ(a.action, Kind::none) << a.reason;
      EXPECT_EQ(a.reason, "");
      continue;
    }
    const Expect& e = it->second;
    EXPECT_EQ(a.action, e.action);
    EXPECT_EQ(a.cycle, e.cycle);
    EXPECT_NEAR(a.threshold_bps, e.threshold, 1e-6 * e.threshold);
    EXPECT_NEAR(a.rolling_p90_bps, e.p90, 1e-6 * e.p90);
    EXPECT_EQ(a.reason, e.reason);
    EXPECT_EQ(a.resilience_event, e.resilience);
    if (e.action == Kind::tier2_pause_unpause) {
      EXPECT_EQ(a.target_connections, std::optional<std::uint32_t>(controller.connections));
    } else {
      EXPECT_FALSE(a.target_connections.has_value());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, WatchdogRules, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(WatchdogController, DisabledWatchdogKeepsItsHistory) {
  auto c = new_watchdog(with(road_options(), [](auto& o) { o.floor_bps = -1; }),
                        test::fixed_clock(kClockSeconds));
  EXPECT_TRUE(c.disabled);
  for (double speed : {100.0, 0.0, 300.0, -5.0, 200.0}) {
    WatchdogSample s;
    s.elapsed = 10;
    s.speed = speed;
    watchdog_tick(c, s);
  }
  EXPECT_EQ(c.speed_history, (std::vector<double>{100.0, 300.0, 200.0}));
  EXPECT_DOUBLE_EQ(recent_speed_percentile(c, 90), 280.0);
}

TEST(WatchdogController, ConstructionNormalisesOptions) {
  struct Row {
    std::optional<std::string> network;
    std::int32_t grace, connections;
    bool range;
    std::string want_network;
    std::int32_t want_grace, want_connections;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 0, 0, true, "default", 2, 1},
      {" \t\u00a0", 2, 17, true, "default", 2, 16},
      {" isp ", 3, 8, true, " isp ", 3, 8},
      {"isp", -4, 8, false, "isp", 2, 1},
  };
  for (const Row& r : rows) {
    auto o = road_options();
    o.network_id = r.network;
    o.grace_secs = r.grace;
    o.connections = r.connections;
    o.supports_range = r.range;
    o.hour_bucket.reset();
    const auto c = new_watchdog(o, test::fixed_clock(kClockSeconds));
    EXPECT_EQ(c.network_id, r.want_network);
    EXPECT_EQ(c.grace_secs, r.want_grace);
    EXPECT_EQ(c.connections, r.want_connections);
    EXPECT_EQ(c.configured_connections, r.want_connections);
    EXPECT_EQ(c.hour_bucket, -1);
  }
}

TEST(WatchdogController, NotANumberSpeedIsNeitherLowNorAtTheFloor) {
  auto c = new_watchdog(with(road_options(), [](auto& o) { o.period_secs = 0; }),
                        test::fixed_clock(kClockSeconds));
  for (int e = 2; e <= 12; ++e) {
    WatchdogSample s;
    s.elapsed = e;
    s.speed = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(watchdog_tick(c, s).action, Kind::none);
  }
  EXPECT_TRUE(c.speed_history.empty());
  EXPECT_FALSE(c.floor_reached);
  EXPECT_EQ(c.low_streak, 0u);
}

TEST(WatchdogPercentile, InterpolatesBetweenRanks) {
  EXPECT_DOUBLE_EQ(percentile_of({40, 10, 30, 20}, 90), 37.0);
  EXPECT_DOUBLE_EQ(percentile_of({10, 20, 30}, 50), 20.0);
  EXPECT_DOUBLE_EQ(percentile_of({7}, 90), 7.0);
  EXPECT_DOUBLE_EQ(percentile_of({}, 90), 0.0);
}

TEST(WatchdogPercentile, RecentWindowIsSixtyPositiveSpeeds) {
  auto c = new_watchdog(road_options(), test::fixed_clock(kClockSeconds));
  c.speed_history = {1000.0, 1000.0};
  EXPECT_EQ(recent_speed_percentile(c, 90), 0.0);  // fewer than three
  c.speed_history = {1e9};                          // falls out of the window
  for (int i = 0; i < 60; ++i) c.speed_history.push_back(100.0);
  EXPECT_DOUBLE_EQ(recent_speed_percentile(c, 90), 100.0);
}

// What a watchdog built with `options` did, fed one sample a second from
// 1 s to `seconds`, each made by `sample(t)` with its elapsed set to t: the
// actions other than none, with the second of each.
struct Acted {
  int at;
  WatchdogAction action;
};

template <class MakeSample>
std::vector<Acted> acted(const WatchdogOptions& options, int seconds, MakeSample sample) {
  auto controller = new_watchdog(options, test::fixed_clock(kClockSeconds));
  std::vector<Acted> all;
  for (int t = 1; t <= seconds; ++t) {
    WatchdogSample s = sample(t);
    s.elapsed = t;
    WatchdogAction a = watchdog_tick(controller, std::move(s));
    if (a.action != Kind::none) all.push_back({t, std::move(a)});
  }
  return all;
}

// The seconds of the tier-2 recycles among `all`.
std::vector<double> recycle_seconds(const std::vector<Acted>& all) {
  std::vector<double> seconds;
  for (const Acted& a : all) {
    if (a.action.action == Kind::tier2_pause_unpause) seconds.push_back(a.at);
  }
  return seconds;
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// A recycle is judged by the speed after it: one after which the speed never
// came to half as much again as it was makes the next recycle wait 10 s, then
// 20 s, 40 s while recycles keep not paying; one that paid lets the next come
// with the period; a speed that halves since the last recycle ends the wait.
// One sample a second under a 1 MiB/s floor (every sample is low).
TEST(WatchdogBackoff, RecyclesThatDoNotPayWaitLongerEachTime) {
  struct Step {
    int from;  // the speed from this second on
    double speed;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<double> recycles;
  } cases[] = {
      {"never paying", {{1, 256 * KiB}}, {5, 15, 35}},
      {"paying once", {{1, 256 * KiB}, {6, 400 * KiB}}, {5, 10, 20, 40}},
      {"speed halved", {{1, 256 * KiB}, {21, 100 * KiB}}, {5, 15, 21, 31, 51}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recycles = recycle_seconds(acted(road_options(), 60, [&](int t) {
      WatchdogSample s;
      for (const Step& step : c.steps) {
        if (t >= step.from) s.speed = step.speed;
      }
      return s;
    }));
    EXPECT_EQ(recycles, c.recycles);
  }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// A speed below the floor that every connection shares alike is the link
// (slower than the floor, or shared with another download): once a recycle
// made at such a speed brought nothing, none follows while the connections
// stay alike and the speed does not change; connections that come to differ
// (one throttled, one straggling) are judged as before. Sixteen connections
// under the program's floor, one sample a second.
TEST(WatchdogSharedLink, AlikeFallWhereRecyclingBroughtNothingIsNoThrottle) {
  const std::vector<double> alike(16, 20 * KiB);
  std::vector<double> differ = alike;
  differ[3] = 2 * KiB;
  const struct {
    const char* name;
    int differ_from;  // the connections differ from this second on (0: never)
    std::vector<double> recycles;
  } cases[] = {
      {"alike all along", 0, {5}},
      {"one connection slows at 30 s", 30, {5, 30, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recycles = recycle_seconds(acted(road_options(), 60, [&](int t) {
      WatchdogSample s;
      s.speed = 320 * KiB;
      s.connection_speeds = c.differ_from != 0 && t >= c.differ_from ? differ : alike;
      return s;
    }));
    EXPECT_EQ(recycles, c.recycles);
  }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// A recycle's reason names the connections cycled: as many as the transfer
// says it would replace (none included), else the controller's. The
// periodic cycle at 5 s, and a low speed under the floor with no periodic
// cycle; one sample a second, up to the first action.
TEST(WatchdogCycledConnections, TheReasonNamesWhatTheTransferWouldReplace) {
  const struct {
    const char* name;
    double speed;
    std::optional<std::uint32_t> cyclable;
    const char* reason;
  } cases[] = {
      {"periodic, three to replace", 2 * MiB, 3u, "Periodic 5s cycle (speed 2.0 MB/s); cycling 3 RPC sockets"},
      {"periodic, the transfer does not say", 2 * MiB, std::nullopt,
       "Periodic 5s cycle (speed 2.0 MB/s); cycling 8 RPC sockets"},
      {"periodic, none to replace", 2 * MiB, 0u, "Periodic 5s cycle (speed 2.0 MB/s); cycling 0 RPC sockets"},
      {"low speed, three to replace", 256 * KiB, 3u, "Speed 256.0 KB/s < 1.0 MB/s floor; cycling 3 RPC sockets"},
      {"low speed, none to replace", 256 * KiB, 0u, "Speed 256.0 KB/s < 1.0 MB/s floor; cycling 0 RPC sockets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogOptions o = road_options();
    if (c.speed < o.floor_bps) o.period_secs = 0.0;  // the low-speed rule alone
    const auto all = acted(o, 10, [&](int) {
      WatchdogSample s;
      s.speed = c.speed;
      s.cyclable = c.cyclable;
      return s;
    });
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().action.reason, c.reason);
  }
}

// A recycle that replaced no connection (the transfer's own takeovers had
// just opened fresh ones) is not judged: sixteen connections alike that a
// server throttles after their first seconds are recycled at the next
// period, when there are some to replace, though that first cycle brought
// nothing. Judged, it held back every later recycle, the connections being
// alike and the speed not halving. One sample a second; the transfer has
// `cyclable_at_5` to replace at the first cycle and all sixteen after it.
TEST(WatchdogCycledConnections, ACycleThatReplacedNothingHoldsNothingBack) {
  const struct {
    const char* name;
    std::uint32_t cyclable_at_5;
    std::vector<double> recycles;
  } cases[] = {
      {"none to replace at the first cycle", 0u, {5, 10}},
      {"all to replace at the first cycle", 16u, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recycles = recycle_seconds(acted(road_options(), 20, [&](int t) {
      WatchdogSample s;
      s.speed = t <= 5 ? 300 * KiB : 160 * KiB;
      s.connection_speeds = std::vector<double>(16, s.speed / 16);
      s.cyclable = t <= 5 ? c.cyclable_at_5 : 16u;
      return s;
    }));
    EXPECT_EQ(recycles, c.recycles);
  }
}

// The straggler rule stands down while the transfer says it would replace
// no connection (a fast connection's first burst beside one still starting,
// a straggler the transfer already takes over): a recycle then would replace
// nothing, yet its cooldown would hold back the recycle of the straggler
// that shows next. One sample a second; the straggler shows in every one,
// the transfer finding one to replace from `from` on; a recycle needs two
// straggler samples in a row.
TEST(WatchdogStraggler, StandsDownWhileTheTransferHasNoneToReplace) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> cyclable_before;
    int from;
    std::vector<double> first_recycle;
  } cases[] = {
      {"none to replace at first", 0u, 4, {5}},
      {"the transfer does not say", std::nullopt, 4, {2}},
      {"one to replace all along", 1u, 1, {2}},
      {"never one to replace", 0u, 99, {}},
  };
  WatchdogOptions o = road_options();
  o.period_secs = 0.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> recycles = recycle_seconds(acted(o, 10, [&](int t) {
      WatchdogSample s;
      s.speed = 4 * MiB;
      s.connection_speeds = std::vector<double>{2.0 * MiB, 8.0 * KiB};
      s.cyclable = t >= c.from ? std::optional<std::uint32_t>(1u) : c.cyclable_before;
      return s;
    }));
    recycles.resize(std::min<std::size_t>(recycles.size(), 1));
    EXPECT_EQ(recycles, c.first_recycle);
  }
}

}  // namespace
}  // namespace korvel
