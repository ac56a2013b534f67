// The pacing of a transfer's requests: the one growing pause, what makes an
// answer worth its request, the budget of answers without worth and the limit
// of a busy spell.
#include <gtest/gtest.h>

#include "engine/retry_pacing.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(RetryPacing, PauseDoublesFromFiftyMillisecondsUpToTheCap) {
  const std::pair<std::uint32_t, std::chrono::milliseconds> cases[] = {
      {1, 50ms}, {2, 100ms}, {3, 200ms}, {6, 1600ms}, {7, 3200ms}, {8, 3200ms}, {40, 3200ms}};
  for (const auto& [n, pause] : cases) EXPECT_EQ(retry_pause(n), pause) << n;
}

TEST(RetryPacing, AnAnswerIsWorthItsRequestBy64KiBOrASecondOfNewBytes) {
  EXPECT_TRUE(worth_its_request(65536, 0ms));
  EXPECT_FALSE(worth_its_request(65535, 999ms));
  EXPECT_TRUE(worth_its_request(1, 1s));
  EXPECT_FALSE(worth_its_request(0, 10s));
}

TEST(RetryPacing, PoorTriesGrowTheirIdsPauseUntilAWorthwhileAnswer) {
  RetryPacing p;
  const SteadyTime t0{};
  p.poor_try(3, t0);
  p.poor_try(3, t0);
  p.poor_try(3, t0);
  EXPECT_EQ(p.slot(3).not_before, t0 + 200ms);
  EXPECT_EQ(p.slot(0).poor_tries, 0u);  // other ids keep their own pace
  p.worthwhile(3, t0);
  p.poor_try(3, t0);
  EXPECT_EQ(p.slot(3).not_before, t0 + 50ms);
}

// Ten answers without worth in a row, or two per worker, end the transfer,
// unless a connection is delivering: a worthwhile commit fills the budget
// again, and for 5 s after it nothing ends.
TEST(RetryPacing, BudgetEndsAfterTenAnswersOrTwoPerWorkerUnlessAConnectionDelivers) {
  const SteadyTime t0{};
  RetryPacing p;
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(p.spend(4, "body cut before any new byte", 0, t0));
  EXPECT_EQ(p.spend(4, "body cut before any new byte", 0, t0),
            "server sent no new byte in 10 answers in a row (last: body cut before any new byte)");

  RetryPacing wide;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(wide.spend(16, "x", 0, t0));
  wide.worthwhile(0, t0);
  // Sized for the 16 workers seen once, though one holds a row now.
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(wide.spend(1, "body cut after 1 new byte", 1, t0 + 5s));
  EXPECT_EQ(wide.spend(1, "body cut after 1 new byte", 1, t0 + 5s),
            "server sent too few new bytes in 32 answers in a row (last: body cut after 1 new byte)");

  RetryPacing delivering;
  delivering.worthwhile(0, t0);
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(delivering.spend(4, "x", 0, t0 + 4s));
  EXPECT_TRUE(delivering.spend(4, "x", 0, t0 + 5s));
}

TEST(RetryPacing, CausesNameHowTheAnswerEnded) {
  EXPECT_EQ(poor_answer_cause(true, 0), "body cut before any new byte");
  EXPECT_EQ(poor_answer_cause(false, 0), "body ended without a new byte");
  EXPECT_EQ(poor_answer_cause(true, 1), "body cut after 1 new byte");
  EXPECT_EQ(poor_answer_cause(false, 10), "body ended after 10 new bytes");
}

// Busy waits: what the server asks, within what is left of the limit since
// the spell began; after four waits, or once the limit has passed, the URI is
// given up. A worthwhile answer ends the spell.
TEST(RetryPacing, BusySpellIsBoundedByCountAndTime) {
  const SteadyTime t0{};
  RetryPacing p;
  EXPECT_EQ(p.busy(0, 1s, 30s, t0), 1s);
  EXPECT_EQ(p.busy(0, 2s, 30s, t0 + 1s), 2s);
  EXPECT_EQ(p.busy(0, 4s, 30s, t0 + 3s), 4s);
  EXPECT_EQ(p.busy(0, 8s, 30s, t0 + 7s), 8s);
  EXPECT_TRUE(p.slot(0).busy_wait);
  EXPECT_EQ(p.slot(0).not_before, t0 + 15s);
  EXPECT_FALSE(p.busy(0, 16s, 30s, t0 + 15s));

  RetryPacing later;  // Retry-After: 3600
  EXPECT_EQ(later.busy(0, 30s, 30s, t0), 30s);
  EXPECT_FALSE(later.busy(0, 30s, 30s, t0 + 30s));

  RetryPacing spell;
  EXPECT_EQ(spell.busy(0, 20s, 30s, t0), 20s);
  EXPECT_EQ(spell.busy(0, 20s, 30s, t0 + 20s), 10s);  // what is left of the limit
  spell.worthwhile(0, t0 + 39s);
  EXPECT_EQ(spell.busy(0, 20s, 30s, t0 + 40s), 20s);
  EXPECT_FALSE(spell.slot(1).busy_wait);
}

}  // namespace
}  // namespace korvel
