#include "app/transfer_options.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

KRVConfig config_with(std::string watchdog, std::optional<std::string> anti_throttle, int grace) {
  KRVConfig c;
  c.watchdog = std::move(watchdog);
  c.anti_throttle = std::move(anti_throttle);
  c.anti_throttle_grace = grace;
  return c;
}

TEST(TransferOptions, ModeFromConfigText) {
  const struct {
    const char* text;
    WatchdogMode mode;
  } cases[] = {{" V1 ", WatchdogMode::v1}, {"OFF", WatchdogMode::off}, {"\toff\n", WatchdogMode::off},
               {"v3", WatchdogMode::v2},   {"", WatchdogMode::v2},      {"v2", WatchdogMode::v2}};
  for (const auto& c : cases) {
    const auto o = transfer_options(config_with(c.text, std::nullopt, 5), 12, "h", 4, 0.0, true);
    EXPECT_EQ(o.mode, c.mode) << c.text;
  }
}

TEST(TransferOptions, FloorTakesTheLargerOfCallerAndConfig) {
  const struct {
    std::optional<std::string> anti_throttle;
    double caller;
    double floor;
  } cases[] = {
      {"4MBps", 0.0, 4194304.0},       {"off", 0.0, 0.0},   {"none", 100.0, 100.0},
      {"garbage!", 123.0, 123.0},      {std::nullopt, 7.0, 7.0},
      {"1KBps", 5000.0, 5000.0},       {"4MBps", std::nan(""), 4194304.0},
  };
  for (const auto& c : cases) {
    const auto o = transfer_options(config_with("v2", c.anti_throttle, 5), 0, "h", 4, c.caller, true);
    EXPECT_DOUBLE_EQ(o.floor_bps, c.floor) << c.anti_throttle.value_or("<none>");
  }
}

TEST(TransferOptions, GraceConnectionsAndHourBucket) {
  const int graces[][2] = {{5, 5}, {2, 2}, {1, 2}, {0, 2}, {-4, 2}, {3, 3}};
  for (const auto& g : graces) {
    EXPECT_EQ(transfer_options(config_with("v2", "4MBps", g[0]), 0, "h", 4, 0, true).grace_secs, g[1]);
  }
  const int conns[][2] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {16, 16}, {17, 16}};
  for (const auto& c : conns) {
    EXPECT_EQ(transfer_options(KRVConfig{}, 0, "h", c[0], 0, true).connections, c[1]);
  }
  const int hours[][2] = {{23, 5}, {4, 1}, {-1, 5}, {0, 0}, {3, 0}, {24, 0}, {-25, 5}};
  for (const auto& h : hours) {
    EXPECT_EQ(transfer_options(KRVConfig{}, h[0], "h", 4, 0, true).hour_bucket, std::uint32_t(h[1]))
        << h[0];
  }
}

TEST(TransferOptions, FixedFieldsAndEquality) {
  const auto a = transfer_options(KRVConfig{}, 13, "example.org", 8, 0.0, false);
  EXPECT_EQ(a.host, "example.org");
  EXPECT_FALSE(a.network_id.has_value());
  EXPECT_DOUBLE_EQ(a.cooldown_secs, 2.0);
  EXPECT_DOUBLE_EQ(a.period_secs, 5.0);
  EXPECT_DOUBLE_EQ(a.straggler_ratio, 4.0);
  EXPECT_EQ(a.ramp_samples, 2u);
  EXPECT_EQ(a.sustained_lows, 10u);
  EXPECT_FALSE(a.recycle_enabled);
  EXPECT_TRUE(a.use_profiles);
  EXPECT_EQ(a, transfer_options(KRVConfig{}, 13, "example.org", 8, 0.0, false));
}

TEST(TransferOptions, LocalHourFromUtcAndOffset) {
  EXPECT_EQ(local_hour_from(0, 0), 0);
  EXPECT_EQ(local_hour_from(86399, 0), 23);
  EXPECT_EQ(local_hour_from(3600 * 2, -3 * 3600), 23);     // behind UTC, wraps to the day before
  EXPECT_EQ(local_hour_from(3600 * 22, 5 * 3600 + 1800), 3);
  EXPECT_EQ(local_hour_from(-1, 0), 23);
  const int now = local_hour_now();
  EXPECT_GE(now, 0);
  EXPECT_LE(now, 23);
}

TEST(TransferOptions, ProviderKeepsItsConfigurationCopy) {
  KRVConfig c;
  c.watchdog = "v1";
  c.anti_throttle = "2KBps";
  TransferOptionsProvider provider(c);
  c.watchdog = "off";  // the provider holds its own copy
  const auto o = provider.transfer_options_for_now("host", 40);
  EXPECT_EQ(o.mode, WatchdogMode::v1);
  EXPECT_DOUBLE_EQ(o.floor_bps, 2048.0);
  EXPECT_EQ(o.connections, 16);
  EXPECT_TRUE(o.recycle_enabled);
  EXPECT_EQ(o, std::move(provider).into_transfer_options("host", 40));
}

}  // namespace
}  // namespace korvel
