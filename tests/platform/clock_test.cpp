// The real clock: it reads the system's wall and monotonic clocks, and its
// local time follows the TZ zone, daylight saving included.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono;

// TZ set for the scope, with the C library's zone reloaded on entry and exit.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<test::ScopedEnv> env_;
};

TEST(RealClock, ReadsTheSystemClocks) {
  const Clock& clock = *real_clock();
  const auto wall_before = system_clock::now();
  const auto steady_before = steady_clock::now();
  const auto wall = clock.now();
  const auto steady = clock.steady_now();
  EXPECT_GE(wall, wall_before);
  EXPECT_LE(wall, system_clock::now());
  EXPECT_GE(steady, steady_before);
  EXPECT_LE(steady, clock.steady_now());
}

TEST(RealClock, LocalTimeFollowsTheZone) {
  struct Case {
    const char* tz;
    std::int64_t unix_seconds;
    long offset;
    int hour;
    int mday;
  };
  const Case cases[] = {
      {"UTC0", 0, 0, 0, 1},
      {"UTC-2", 0, 7200, 2, 1},                                   // east of Greenwich
      {"UTC5", 0, -18000, 19, 31},                                // the day before
      {"EST5EDT,M3.2.0,M11.1.0", 1720000000, -14400, 5, 3},       // July: daylight time
      {"EST5EDT,M3.2.0,M11.1.0", 1705000000, -18000, 14, 11},     // January: standard time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.unix_seconds));
    ScopedZone zone(c.tz);
    const auto local = real_clock()->local_time(system_clock::time_point(seconds(c.unix_seconds)));
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->tm_gmtoff, c.offset);
    EXPECT_EQ(local->tm_hour, c.hour);
    EXPECT_EQ(local->tm_mday, c.mday);
  }
}

}  // namespace
}  // namespace korvel
