// Learned profiles: the in-memory store's ranking and replacement, adoption at
// construction, the stale-profile ramp-up check and the profiles recycles record.
#include "watchdog/profile.h"

#include <gtest/gtest.h>

#include <memory>

#include "fixtures.h"
#include "watchdog/controller.h"

namespace korvel {
namespace {

using test::KiB;
using test::MiB;

// Checks how stored profiles are ranked, replaced, adopted and rewritten, by recording them in an
// in-memory store and driving a controller with hand-made samples. Two kinds of time run side by
// side: the wall clock is fixed at kNow and decides a profile's age and its updated_epoch, while
// each sample's elapsed seconds decide when a recycle is due. The store is shared between test and
// controller, so a test can read back what a tick recorded. A profile must be in the store before
// the controller is built, because adoption happens at construction.
constexpr double kNow = 1800000000.0;
constexpr double kDay = 86400.0;

// Starts from the default record, so fields not passed here keep the values checked in the next
// test. Leaving out the epoch gives 0, which the adoption tests treat as never stale.
LearnedProfile profile(std::string host, std::int32_t hour, std::string network,
                       double speed_after, double epoch = 0.0) {
  LearnedProfile p = default_learned_profile();
  p.host = std::move(host);
  p.hour_bucket = hour;
  p.network_id = std::move(network);
  p.speed_after = speed_after;
  p.updated_epoch = epoch;
  return p;
}

// Other tests lean on these values: the fallback recovery action after a rejected or reverted
// profile is the same "tier2_pause_unpause", and profile() inherits every field it does not set.
TEST(LearnedProfileDefaults, MatchTheRecordTable) {
  const LearnedProfile p = default_learned_profile();
  EXPECT_EQ(p.host, "");
  EXPECT_EQ(p.hour_bucket, -1);
  EXPECT_EQ(p.network_id, "default");
  EXPECT_EQ(p.connections, 16);
  EXPECT_EQ(p.ip_family, "auto");
  EXPECT_EQ(p.recovery_action, "tier2_pause_unpause");
  EXPECT_TRUE(p.supports_range);
  EXPECT_FALSE(p.throttle_class.has_value());
  EXPECT_EQ(p.updated_epoch, 0.0);
  EXPECT_EQ(p.source, "watchdog");
}

// Ranking goes by match first: hour and network together, then network alone, then hour alone.
// Speed decides within a rank, then the newer epoch, then the later stored entry. In the
// equal-speed row the speeds are 5, 6, 6 and the epochs 20, 30, 10, so index 1 wins: 5 drops out
// on speed and 10 on age.
TEST(InMemoryProfileStore, LookupRanksMatchThenSpeedThenAge) {
  struct Row {
    const char* name;
    std::vector<LearnedProfile> stored;
    std::int32_t hour;
    std::string network;
    std::size_t want;  // index of the winner in `stored`
  };
  const std::vector<Row> rows = {
      {"network beats speed",
       {profile("cdn.example", 1, "home", 900), profile("cdn.example", 1, "office", 100)},
       1, "office", 1},
      {"full match stored first beats a faster partial match",
       {profile("cdn.example", 1, "home", 100), profile("cdn.example", 1, "office", 900)},
       1, "home", 0},
      {"hour and network beat network only",
       {profile("cdn.example", 2, "home", 900), profile("cdn.example", 1, "home", 100)},
       1, "home", 1},
      {"network only beats hour only",
       {profile("cdn.example", 1, "office", 900), profile("cdn.example", 4, "home", 100)},
       1, "home", 1},
      {"faster wins within a rank",
       {profile("cdn.example", 1, "home", 300), profile("cdn.example", 1, "home2", 100)},
       5, "other", 0},
      {"newer wins at equal speed",
       {profile("cdn.example", 1, "a", 5, 20), profile("cdn.example", 2, "b", 6, 30),
        profile("cdn.example", 3, "c", 6, 10)},
       0, "z", 1},
      {"later stored wins a complete tie (negative epoch counts as 0)",
       {profile("cdn.example", 1, "a", 7, -5), profile("cdn.example", 2, "b", 7, 0)},
       0, "z", 1},
  };
  // Each row gets its own store, so entries of one row can't compete in the next. The order of
  // `stored` is the order of recording, which the complete tie depends on.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    InMemoryProfileStore store;
    for (const auto& p : r.stored) store.profile_record(p);
    const auto found = store.profile_lookup("cdn.example", r.hour, r.network);
    // Must be an ASSERT: the lines below dereference the optional.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->hour_bucket, r.stored[r.want].hour_bucket);
    EXPECT_EQ(found->network_id, r.stored[r.want].network_id);
    EXPECT_EQ(found->speed_after, r.stored[r.want].speed_after);
  }
  // The fallback to a poor match stops at the host: the same hour and network under another host
  // find nothing.
  InMemoryProfileStore empty;
  empty.profile_record(profile("cdn.example", 1, "a", 7));
  EXPECT_FALSE(empty.profile_lookup("other.example", 1, "a").has_value());
}

TEST(InMemoryProfileStore, HostIgnoresCaseNetworkDoesNot) {
  InMemoryProfileStore store;
  store.profile_record(profile("cdn.example", 1, "Home", 100));
  ASSERT_TRUE(store.profile_lookup("CDN.Example", 1, "Home").has_value());
  // A profile of the right host is returned even when nothing else matches.
  EXPECT_EQ(store.profile_lookup("cdn.EXAMPLE", 3, "home")->network_id, "Home");
}

// The key is host without regard to case, hour, and network with regard to case. Five records
// therefore leave four entries: the third overwrites the first at index 0 and brings its own
// spelling of the host, while a different hour or "HOME" is appended.
TEST(InMemoryProfileStore, RecordReplacesSameKeyInPlace) {
  InMemoryProfileStore store;
  store.profile_record(profile("cdn.example", 1, "home", 100));
  store.profile_record(profile("mirror.example", 1, "home", 100));
  store.profile_record(profile("CDN.example", 1, "home", 250));  // same key
  store.profile_record(profile("cdn.example", 2, "home", 50));   // other hour
  store.profile_record(profile("cdn.example", 1, "HOME", 75));   // other network
  const auto all = store.profiles();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].host, "CDN.example");
  EXPECT_EQ(all[0].speed_after, 250);
  EXPECT_EQ(all[1].host, "mirror.example");
  EXPECT_EQ(all[2].hour_bucket, 2);
  EXPECT_EQ(all[3].network_id, "HOME");
}

// A watchdog over a store that already holds one profile.
class ProfileAdoption : public ::testing::Test {
 protected:
  // The host stays "dl.example.org" from the road options and hour 2 equals the stored profile's
  // hour. A period of 0 keeps the periodic recycle out of these tests, so an action seen here
  // comes from the ramp-up check.
  WatchdogOptions options() const {
    return test::with(test::road_options(), [](WatchdogOptions& o) {
      o.hour_bucket = 2;
      o.floor_bps = 100 * KiB;
      o.period_secs = 0;
      o.connections = 4;
    });
  }
  // Builds a profile that differs from options() in connections (12 against 4), family and
  // recovery action, so adoption is visible in each. The host is spelled in another case on
  // purpose, as lookup must still find it. A negative age stands for epoch 0, that is, no recorded
  // time.
  LearnedProfile stored(double age_days) const {
    LearnedProfile p = profile("DL.example.org", 2, "default", 1000 * KiB);
    p.updated_epoch = age_days < 0 ? 0.0 : kNow - age_days * kDay;
    p.connections = 12;
    p.ip_family = "ipv6";
    p.recovery_action = "resilience_recycle";
    p.speed_before = 10 * KiB;
    p.throttle_class = "isp";
    return p;
  }
  // Replaces the fixture's store on each call, so `store` belongs to the controller built last.
  // The profile is recorded before new_controller runs, since the lookup is made there.
  WatchdogController build(const WatchdogOptions& o, const LearnedProfile& p) {
    store = std::make_shared<InMemoryProfileStore>();
    store->profile_record(p);
    return new_controller(o, clock, store);
  }
  // Sets only time and speed and leaves the other sample fields at their defaults. Elapsed time
  // must be passed in rising order by the caller, as the fake clock does not move.
  static WatchdogAction tick(WatchdogController& c, double elapsed, double speed) {
    WatchdogSample s;
    s.elapsed = elapsed;
    s.speed = speed;
    return watchdog_tick(c, s);
  }

  std::shared_ptr<test::FakeClock> clock = test::fixed_clock(kNow);
  std::shared_ptr<InMemoryProfileStore> store;
};

// At 29 days the profile is inside the 30-day limit, so its settings hold at once and no ramp-up
// check is pending. The configured count of 4 is kept beside the adopted 12, because a later
// revert needs it.
TEST_F(ProfileAdoption, FreshProfileIsAdoptedWithoutCheck) {
  auto c = build(options(), stored(29));
  EXPECT_EQ(c.connections, 12);
  EXPECT_EQ(c.configured_connections, 4);
  EXPECT_EQ(c.ip_family, "ipv6");
  EXPECT_EQ(c.recovery_action, "resilience_recycle");
  EXPECT_FALSE(c.stale_pending);
  ASSERT_TRUE(c.profile.has_value());
  EXPECT_EQ(c.profile->host, "DL.example.org");
}

// With the test above this brackets the limit: 29 days is fresh, 31 is stale.
TEST_F(ProfileAdoption, StalenessFollowsTheAge) {
  EXPECT_TRUE(build(options(), stored(31)).stale_pending);
  EXPECT_FALSE(build(options(), stored(-1)).stale_pending);  // epoch 0: never stale
}

// Connections can be raised by a profile but not lowered: 8 against a configured 16 leaves 16, and
// 20 is refused outright although 12 is accepted elsewhere. Without range support the count is 1,
// whatever the options (8) or the profile (12) say.
TEST_F(ProfileAdoption, WhatIsAdoptedAndWhatIsNot) {
  struct Row {
    const char* name;
    std::int32_t configured, profile_connections;
    bool range;
    std::string family, recovery;
    std::int32_t want_connections;
    std::string want_family, want_recovery;
  };
  const std::vector<Row> rows = {
      {"never lowers", 16, 8, true, "ipv4", "x", 16, "ipv4", "x"},
      {"out of range ignored", 4, 20, true, "auto", "", 4, "auto", "tier2_pause_unpause"},
      {"no range keeps one", 8, 12, false, "IPv4", "y", 1, "auto", "y"},
      {"empty family ignored", 4, 0, true, "", "", 4, "auto", "tier2_pause_unpause"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto o = options();
    o.connections = r.configured;
    o.supports_range = r.range;
    auto p = stored(1);
    p.connections = r.profile_connections;
    p.ip_family = r.family;
    p.recovery_action = r.recovery;
    const auto c = build(o, p);
    EXPECT_EQ(c.connections, r.want_connections);
    EXPECT_EQ(c.ip_family, r.want_family);
    EXPECT_EQ(c.recovery_action, r.want_recovery);
  }
}

// The one-day-old profile would be adopted under plain options(). Each variant changes one
// setting, so the missing profile can be put down to that setting.
TEST_F(ProfileAdoption, NoLookupWhenDisabledHostlessOrSwitchedOff) {
  auto off = options();
  off.profile_lookup_enabled = false;
  EXPECT_FALSE(build(off, stored(1)).profile.has_value());
  auto disabled = options();
  disabled.mode = WatchdogMode::off;
  EXPECT_FALSE(build(disabled, stored(1)).profile.has_value());
  auto hostless = options();
  hostless.host = "";
  EXPECT_FALSE(build(hostless, stored(1)).profile.has_value());
}

TEST_F(ProfileAdoption, StaleProfileFailingRampUpReverts) {
  auto c = build(options(), stored(31));
  ASSERT_EQ(c.connections, 12);
  // ramp_samples is 2, so one sample can't settle the check, however slow it is.
  EXPECT_EQ(tick(c, 1, 100 * KiB).action, WatchdogActionType::none);  // unfinished
  // The second sample completes the ramp-up. The bar is 70% of the stored 1000 KiB/s, thus 700,
  // and 100 misses it. The message prints these 1024-based values as KB/s.
  const WatchdogAction a = tick(c, 2, 100 * KiB);
  EXPECT_EQ(a.action, WatchdogActionType::adjust_connections);
  EXPECT_EQ(a.reason,
            "Stale profile (>30d) failed ramp-up re-validation (100.0 KB/s < 700.0 KB/s); "
            "reverting to 4 connections");
  EXPECT_EQ(a.cycle, 1u);
  // This is the configured floor, not the 700 KB/s bar quoted in the reason.
  EXPECT_EQ(a.threshold_bps, 100 * KiB);
  EXPECT_EQ(a.action_ip_family, std::optional<std::string>("auto"));
  EXPECT_EQ(a.target_connections, std::optional<std::uint32_t>(4));
  EXPECT_EQ(a.connections, 4u);
  EXPECT_EQ(c.connections, 4);
  EXPECT_EQ(c.recovery_action, "tier2_pause_unpause");
  EXPECT_FALSE(c.stale_pending);
  EXPECT_TRUE(c.speed_history.empty());  // reset
  EXPECT_TRUE(c.profile.has_value());    // kept, but not checked again
  // Counted in elapsed seconds of the sample, not in wall clock time. The revert counts as a
  // recycle, so it also starts the cooldown.
  EXPECT_EQ(c.last_recycle_at, 2.0);
  // Three seconds after the revert the 2 s cooldown is over, so the quiet tick shows that the
  // check itself is not repeated.
  EXPECT_EQ(tick(c, 5, 100 * KiB).action, WatchdogActionType::none);
}

// A stored speed of 0 would give a bar of 0 that no transfer could miss, so the 100 KiB/s floor
// takes its place. The negative speed is counted as nothing transferred, which is why the reason
// reads 0 B/s.
TEST_F(ProfileAdoption, RampUpWithNothingTransferredFails) {
  auto p = stored(40);
  p.speed_after = 0;  // the bar is then the floor
  auto c = build(options(), p);
  tick(c, 1, 0);
  const WatchdogAction a = tick(c, 2, -3);
  EXPECT_EQ(a.action, WatchdogActionType::adjust_connections);
  EXPECT_EQ(a.reason,
            "Stale profile (>30d) failed ramp-up re-validation (0 B/s < 100.0 KB/s); "
            "reverting to 4 connections");
}

// Without range support the controller already runs one connection, so there is no count to revert
// to. The failed check clears the pending flag but issues no action and leaves the cycle and
// recycle counts at 0.
TEST_F(ProfileAdoption, RampUpFailureWithoutRangeOnlyResets) {
  auto o = options();
  o.supports_range = false;
  auto c = build(o, stored(31));
  tick(c, 1, 10 * KiB);
  const WatchdogAction a = tick(c, 2, 10 * KiB);
  EXPECT_EQ(a.action, WatchdogActionType::none);
  EXPECT_EQ(a.cycle, 0u);
  EXPECT_FALSE(c.stale_pending);
  EXPECT_EQ(c.recycle_count, 0u);
}

// A profile that passes is written back with today's epoch, so the next controller built on this
// store finds it fresh. Samples of 600 and 800 KiB/s clear the 700 bar although the first alone is
// below it.
TEST_F(ProfileAdoption, StaleProfilePassingRampUpIsRefreshed) {
  auto c = build(options(), stored(31));
  tick(c, 1, 600 * KiB);
  EXPECT_EQ(tick(c, 2, 800 * KiB).action, WatchdogActionType::none);
  EXPECT_FALSE(c.stale_pending);
  EXPECT_EQ(c.connections, 12);
  const auto all = store->profiles();
  ASSERT_EQ(all.size(), 1u);  // replaced in place
  const LearnedProfile& p = all[0];
  EXPECT_EQ(p.host, "DL.example.org");
  EXPECT_EQ(p.hour_bucket, 2);
  EXPECT_EQ(p.network_id, "default");
  EXPECT_EQ(p.connections, 12);
  EXPECT_EQ(p.ip_family, "ipv6");
  EXPECT_EQ(p.recovery_action, "resilience_recycle");
  EXPECT_EQ(p.speed_before, 10 * KiB);
  EXPECT_EQ(p.speed_after, 1000 * KiB);  // the held speed beats the best sample
  EXPECT_EQ(p.throttle_class, std::optional<std::string>("isp"));
  EXPECT_EQ(p.updated_epoch, kNow);
  EXPECT_EQ(c.profile->updated_epoch, kNow - 31 * kDay);  // held copy unchanged
}

// The floor of 1024 B/s lies below all speeds used, so low speed is no cause for a recycle here;
// the 5 s period is. Both recycles share host, hour and network, so the second record replaces the
// first and one profile remains.
TEST(NewWatchdog, StartsEmptyAndRecordsEveryTier2Recycle) {
  WatchdogOptions o = test::road_options();
  o.host = "Files.Example";
  o.network_id = "isp-1";
  o.hour_bucket = 4;
  o.floor_bps = 1024;
  o.connections = 6;
  o.mode = WatchdogMode::v2;
  auto c = new_watchdog(o, test::fixed_clock(kNow));
  EXPECT_FALSE(c.profile.has_value());
  // The controller holds its store through a base type, and profiles() needs the concrete one. The
  // raw pointer is valid as long as `c` keeps the store.
  auto* store = dynamic_cast<InMemoryProfileStore*>(c.store.get());
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->profiles().empty());

  const std::vector<std::pair<double, double>> samples = {
      {1, 4000}, {5, 5000}, {6, 9000}, {8, 7000}, {10, 3000}};
  std::uint64_t recycles = 0;
  for (const auto& [elapsed, speed] : samples) {
    WatchdogSample s;
    s.elapsed = elapsed;
    s.speed = speed;
    if (watchdog_tick(c, s).action == WatchdogActionType::tier2_pause_unpause) ++recycles;
  }
  ASSERT_EQ(recycles, 2u);  // at 5 s and at 10 s
  const auto all = store->profiles();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].host, "Files.Example");
  EXPECT_EQ(all[0].hour_bucket, 4);
  EXPECT_EQ(all[0].network_id, "isp-1");
  EXPECT_EQ(all[0].connections, 6);
  // The speed of the sample that triggered the second recycle; the 5000 from the first was
  // overwritten with its record.
  EXPECT_EQ(all[0].speed_before, 3000);
  EXPECT_EQ(all[0].speed_after, 0);  // nothing measured after the recycle at 10 s yet
  EXPECT_EQ(all[0].updated_epoch, kNow);
  EXPECT_EQ(all[0].source, "watchdog");
}

// A recycle's profile holds the best speed the samples after it brought, as
// they come, not the best before it: a recycle made at 5 KB/s that brought
// 9 KB/s says so, and the next one starts again from nothing.
TEST(NewWatchdog, SpeedAfterIsWhatTheRecycleBrought) {
  WatchdogOptions o = test::road_options();
  o.host = "files.example";
  o.floor_bps = 1024;
  o.mode = WatchdogMode::v2;
  auto c = new_watchdog(o, test::fixed_clock(kNow));
  auto* store = dynamic_cast<InMemoryProfileStore*>(c.store.get());
  ASSERT_NE(store, nullptr);
  // A `before` of -1 marks a step at which the store must still be empty. `after` is a running
  // maximum: 9000 at 6 s is not lowered by 7000 at 8 s. The recycle at 10 s sets it back to 0, and
  // 6000 at 11 s becomes the new best.
  const struct {
    double elapsed, speed;
    double before, after;  // the stored profile once the sample is judged
  } steps[] = {
      {1, 20000, -1, -1},  // no recycle yet: nothing stored
      {5, 5000, 5000, 0},  // the periodic recycle
      {6, 9000, 5000, 9000},
      {8, 7000, 5000, 9000},
      {10, 3000, 3000, 0},  // the next one
      {11, 6000, 3000, 6000},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.elapsed);
    WatchdogSample sample;
    sample.elapsed = s.elapsed;
    sample.speed = s.speed;
    watchdog_tick(c, sample);
    // Read anew after each tick, since the stored record is updated with every better sample, not
    // just when the next recycle closes it.
    const auto all = store->profiles();
    if (s.before < 0) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].speed_before, s.before);
    EXPECT_EQ(all[0].speed_after, s.after);
  }
}

}  // namespace
}  // namespace korvel
