// The local time text of history rows and queue jobs.
#include "store/local_time.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace korvel {
namespace {

TEST(LocalTimeText, WallTimeInTheZoneOrTheEpochWithoutOne) {
  test::FakeClock clock;
  clock.set_zone_offset(std::chrono::hours(2));
  clock.set_local("2026-12-14 23:05:09");
  EXPECT_EQ(local_time_text(clock), "2026-12-14 23:05:09");
  clock.set_zone_usable(false);
  EXPECT_EQ(local_time_text(clock), "1970-01-01 00:00:00");
}

}  // namespace
}  // namespace korvel
