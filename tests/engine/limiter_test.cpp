#include "engine/limiter.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

struct FakeClock {
  Time now{std::chrono::seconds(1000)};
  BandwidthLimiter::Clock fn() {
    return [this] { return now; };
  }
};

double secs(std::optional<std::chrono::nanoseconds> d) {
  return d ? std::chrono::duration<double>(*d).count() : 0.0;
}

TEST(Limiter, UnlimitedNeverIssuesTickets) {
  BandwidthLimiter lim(0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(lim.consume_tokens(1 << 30));
}

TEST(Limiter, DebtsQueueUpAndAreReleasedInOrder) {
  FakeClock clock;
  BandwidthLimiter lim(1000, clock.fn());
  auto first = lim.consume_tokens(500);
  auto second = lim.consume_tokens(500);
  ASSERT_TRUE(first && second);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*first)), 0.5, 1e-6);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*second)), 1.0, 1e-6);
  clock.now += 500ms;
  EXPECT_FALSE(lim.limiter_wait_time(*first));
  EXPECT_NEAR(secs(lim.limiter_wait_time(*second)), 0.5, 1e-6);
}

TEST(Limiter, BucketHoldsAtMostOneSecondOfRate) {
  FakeClock clock;
  BandwidthLimiter lim(1000, clock.fn());
  clock.now += 10s;
  EXPECT_FALSE(lim.consume_tokens(1000));  // exactly the bucket: balance 0, no ticket
  clock.now += 10s;
  auto t = lim.consume_tokens(1500);
  ASSERT_TRUE(t);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*t)), 0.5, 1e-6);
  // A single charge may wait far longer than one second of rate.
  auto big = lim.consume_tokens(16384);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*big)), 16.884, 1e-3);
}

TEST(Limiter, RateChangesRecomputeClearingVoidsTicketsSameRateDoesNotWake) {
  FakeClock clock;
  BandwidthLimiter lim(1000, clock.fn());
  int wakes = 0;
  lim.set_waker([&] { ++wakes; });
  auto t = lim.consume_tokens(4000);
  ASSERT_TRUE(t);
  clock.now += 1s;
  lim.set_rate_limit(2000);
  EXPECT_EQ(wakes, 1);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*t)), 1.5, 1e-6);  // 3000 left at 2000/s
  lim.set_rate_limit(2000);
  EXPECT_EQ(wakes, 1);
  lim.set_rate_limit(std::nullopt);
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(lim.limiter_wait_time(*t));
  EXPECT_EQ(lim.tokens(), 0.0);
  // Switching a limit on starts from an empty bucket, and old tickets stay void.
  lim.set_rate_limit(1000);
  EXPECT_FALSE(lim.limiter_wait_time(*t));
  auto fresh = lim.consume_tokens(100);
  ASSERT_TRUE(fresh);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*fresh)), 0.1, 1e-6);
}

TEST(Limiter, ClockGoingBackAddsNothing) {
  FakeClock clock;
  BandwidthLimiter lim(1000, clock.fn());
  clock.now -= 5s;
  auto t = lim.consume_tokens(1);
  ASSERT_TRUE(t);
  EXPECT_EQ(lim.total_added(), 0.0);
  // Half a millisecond later the remaining shortfall is half a byte: no wait.
  clock.now += 500us;
  EXPECT_FALSE(lim.limiter_wait_time(*t));
}

}  // namespace
}  // namespace korvel
