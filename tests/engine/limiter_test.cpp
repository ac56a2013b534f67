#include "engine/limiter.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

double secs(std::optional<std::chrono::nanoseconds> d) {
  return d ? std::chrono::duration<double>(*d).count() : 0.0;
}

TEST(Limiter, UnlimitedNeverIssuesTickets) {
  BandwidthLimiter lim(0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(lim.consume_tokens(1 << 30));
}

TEST(Limiter, DebtsQueueUpAndAreReleasedInOrder) {
  auto clock = std::make_shared<FakeClock>();
  BandwidthLimiter lim(1000, clock);
  auto first = lim.consume_tokens(500);
  auto second = lim.consume_tokens(500);
  ASSERT_TRUE(first && second);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*first)), 0.5, 1e-6);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*second)), 1.0, 1e-6);
  clock->advance(500ms);
  EXPECT_FALSE(lim.limiter_wait_time(*first));
  EXPECT_NEAR(secs(lim.limiter_wait_time(*second)), 0.5, 1e-6);
}

TEST(Limiter, BucketHoldsAtMostOneSecondOfRate) {
  auto clock = std::make_shared<FakeClock>();
  BandwidthLimiter lim(1000, clock);
  clock->advance(10s);
  EXPECT_FALSE(lim.consume_tokens(1000));  // exactly the bucket: balance 0, no ticket
  clock->advance(10s);
  auto t = lim.consume_tokens(1500);
  ASSERT_TRUE(t);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*t)), 0.5, 1e-6);
  // A single charge may wait far longer than one second of rate.
  auto big = lim.consume_tokens(16384);
  EXPECT_NEAR(secs(lim.limiter_wait_time(*big)), 16.884, 1e-3);
}

TEST(Limiter, RateChangesRecomputeClearingVoidsTicketsSameRateDoesNotWake) {
  auto clock = std::make_shared<FakeClock>();
  BandwidthLimiter lim(1000, clock);
  int wakes = 0;
  lim.set_waker([&] { ++wakes; });
  auto t = lim.consume_tokens(4000);
  ASSERT_TRUE(t);
  clock->advance(1s);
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
  auto clock = std::make_shared<FakeClock>();
  BandwidthLimiter lim(1000, clock);
  clock->advance(-5s);
  auto t = lim.consume_tokens(1);
  ASSERT_TRUE(t);
  EXPECT_EQ(lim.total_added(), 0.0);
  // Half a millisecond later the remaining shortfall is half a byte: no wait.
  clock->advance(500us);
  EXPECT_FALSE(lim.limiter_wait_time(*t));
}

}  // namespace
}  // namespace korvel
