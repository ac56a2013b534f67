// The action record's clock reading and its mapping onto the output record.
#include "watchdog/event.h"

#include <gtest/gtest.h>

#include "events/event_json.h"
#include "fixtures.h"
#include "watchdog/controller.h"

namespace korvel {
namespace {

using namespace std::chrono;

TEST(WatchdogClock, UnixSecondsKeepTheFraction) {
  // The explicit cast is needed because system_clock's tick may be coarser than a nanosecond, and
  // chrono refuses a lossy conversion to an integer duration implicitly. 123400000 ns is 123400
  // whole microseconds, so a microsecond clock still holds the fraction exactly.
  test::FakeClock clock(system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(1700000000) + nanoseconds(123400000))));
  EXPECT_DOUBLE_EQ(now_unix_seconds(clock), 1700000000.1234);
  // A time one day before the epoch must read as exactly 0.0, not -86400: negative times are
  // clamped.
  test::FakeClock before(system_clock::time_point(-duration_cast<system_clock::duration>(hours(24))));
  EXPECT_EQ(now_unix_seconds(before), 0.0);
  // The real clock can only be bounded from below; 1.6e9 seconds falls in September 2020, so a
  // host whose clock is set earlier fails here.
  EXPECT_GT(now_unix_seconds(*real_clock()), 1.6e9);
}

TEST(WatchdogActionRecord, TimestampIsRoundedToMilliseconds) {
  WatchdogOptions o;
  o.floor_bps = 1;
  o.connections = 3;
  o.supports_range = true;
  o.mode = WatchdogMode::v1;
  // The test keeps its own shared pointer so that it can move the clock after the controller has
  // been built on it.
  auto clock = std::make_shared<test::FakeClock>(system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(1700000000) + nanoseconds(123400000))));
  const auto c = new_watchdog(o, clock);
  const WatchdogAction a =
      action_record(c, WatchdogActionType::none, 10.0, 20.0, 7, 30.0, std::string("wake"));
  // The clock stands at .1234 and the record must carry .123. The exact comparison requires the
  // rounded result to be the very double that the literal gives.
  EXPECT_EQ(a.timestamp, 1700000000.123);
  // Connections and mode are not arguments of the call; they come from the options the controller
  // was built with.
  EXPECT_EQ(a.connections, 3u);
  EXPECT_EQ(a.mode, WatchdogMode::v1);
  EXPECT_EQ(a.reason, "");
  EXPECT_EQ(a.cycle, 7u);
  EXPECT_EQ(a.resilience_event, std::optional<std::string>("wake"));
  EXPECT_FALSE(a.target_connections.has_value());

  // The same controller now sees a time five seconds before the epoch, so each record reads the
  // clock afresh, and the clamp to 0.0 holds here too.
  clock->set(system_clock::time_point(-duration_cast<system_clock::duration>(seconds(5))));
  EXPECT_EQ(action_record(c, WatchdogActionType::none, 0, 0, 0, 0).timestamp, 0.0);
}

TEST(WatchdogActionEvent, CopiesTheRecordFields) {
  WatchdogAction a;
  a.reason = "Periodic 5s cycle (speed 2.0 MB/s); cycling 8 RPC sockets";
  a.action_ip_family = "ipv6";
  a.target_connections = 8;
  a.threshold_bps = 1048576;
  // The half keeps this value apart from speed_bps, so swapping the two fields in the mapping
  // would fail the exact checks below.
  a.rolling_p90_bps = 2097152.5;
  a.cycle = 3;
  a.speed_bps = 2097152;
  a.timestamp = 1700000000.123;
  a.connections = 8;
  a.mode = WatchdogMode::v2;
  a.action = WatchdogActionType::tier2_pause_unpause;

  const WatchdogActionRecord r = watchdog_action_event(a);
  EXPECT_EQ(r.event, "watchdog_action");
  EXPECT_EQ(r.timestamp, 1700000000.123);
  EXPECT_EQ(r.cycle, 3);
  EXPECT_EQ(r.mode, WatchdogMode::v2);
  EXPECT_EQ(r.action, WatchdogActionType::tier2_pause_unpause);
  EXPECT_FALSE(r.resilience_event.has_value());
  EXPECT_EQ(r.reason, a.reason);
  EXPECT_EQ(r.speed_bps, 2097152);
  EXPECT_EQ(r.threshold_bps, 1048576);
  EXPECT_EQ(r.rolling_p90_bps, 2097152.5);
  EXPECT_EQ(r.connections, 8);

  a.resilience_event = "net_change";
  a.action = WatchdogActionType::single_stream_fallback;
  // The record also has to convert to the EventRecord variant; std::get throws if a different
  // alternative is held.
  const EventRecord any = watchdog_action_event(a);
  const auto& again = std::get<WatchdogActionRecord>(any);
  EXPECT_EQ(again.resilience_event, std::optional<std::string>("net_change"));
  EXPECT_EQ(again.action, WatchdogActionType::single_stream_fallback);
}

TEST(WatchdogActionEvent, JsonLineWritesNullResilienceAndNoIpFamily) {
  WatchdogAction a;
  a.reason = "Speed 512.0 KB/s < 1.0 MB/s floor; cycling 8 RPC sockets";
  a.action_ip_family = "ipv4";
  a.target_connections = 8;
  a.threshold_bps = 1048576;
  a.rolling_p90_bps = 524288;
  a.cycle = 1;
  a.speed_bps = 524288;
  a.timestamp = 1700000000.123;
  a.connections = 8;
  a.mode = WatchdogMode::v1;
  a.action = WatchdogActionType::tier3_restart;
  // The whole line is compared, so key order, spacing and the closing newline are all fixed. Rates
  // keep a decimal point even when whole (524288 becomes 524288.0), while cycle and connections
  // print as integers. The unset resilience event appears as null instead of being dropped, and
  // the IP family and target connections set above have no key.
  EXPECT_EQ(event_to_json_line(watchdog_action_event(a)),
            "{\"event\": \"watchdog_action\", \"timestamp\": 1700000000.123, \"cycle\": 1, "
            "\"mode\": \"v1\", \"action\": \"tier3_restart\", \"resilience_event\": null, "
            "\"reason\": \"Speed 512.0 KB/s < 1.0 MB/s floor; cycling 8 RPC sockets\", "
            "\"speed_bps\": 524288.0, \"threshold_bps\": 1048576.0, "
            "\"rolling_p90_bps\": 524288.0, \"connections\": 8}\n");
}

TEST(WatchdogActionType, DisplayTextsOfEveryKind) {
  // The loop checks just the kinds listed here, so a new kind needs its own row.
  const std::pair<WatchdogActionType, const char*> rows[] = {
      {WatchdogActionType::none, "none"},
      {WatchdogActionType::tier2_pause_unpause, "tier2_pause_unpause"},
      {WatchdogActionType::resilience_recycle, "resilience_recycle"},
      {WatchdogActionType::adjust_connections, "adjust_connections"},
      {WatchdogActionType::switch_ip_family, "switch_ip_family"},
      {WatchdogActionType::tier3_restart, "tier3_restart"},
      {WatchdogActionType::single_stream_fallback, "single_stream_fallback"},
  };
  for (const auto& [type, text] : rows) {
    // Starting from a non-empty string proves that the formatter appends and leaves the existing
    // text in place.
    std::string out = "watchdog: ";
    fmt_watchdog_action_type(type, out);
    EXPECT_EQ(out, std::string("watchdog: ") + text);
  }
}

}  // namespace
}  // namespace korvel
