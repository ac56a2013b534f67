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

// The wait a busy answer asks for: 1 s doubled per earlier one, or the
// server's Retry-After in seconds or as a date, never beyond the cap, however
// far the date or large the count.
TEST(RetryPacing, BusyWaitAskedIsTheServersWithinTheCap) {
  const std::chrono::nanoseconds cap = 30s;
  struct Case {
    std::optional<std::string_view> retry_after;
    std::uint32_t before;
    std::int64_t now_unix;
    std::chrono::nanoseconds wait;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0, 1s},
      {std::nullopt, 3, 0, 8s},
      {std::nullopt, 9, 0, 30s},
      {std::nullopt, 4000000000u, 0, 30s},
      {"5", 0, 0, 5s},
      {" 5 ", 0, 0, 5s},
      {"500", 0, 0, 30s},
      {"18446744073709551615", 0, 0, 30s},
      {"soon", 1, 0, 2s},
      // Sun, 06 Nov 1994 08:49:37 GMT is 784111777.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 784111770, 7s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 784111800, 0s},  // already past
      {"Fri, 31 Dec 9999 23:59:59 GMT", 0, 1765800000, 30s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 0, -9000000000000000000, 30s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(busy_wait_asked(c.retry_after, c.before, cap, c.now_unix), c.wait)
        << c.retry_after.value_or("-") << " after " << c.before;
  }
}

// Busy waits: what the server asks, within what is left of the limit since
// the spell began; after four waits, or once the limit has passed, the URI is
// given up. A worthwhile answer ends the spell.
TEST(RetryPacing, BusySpellIsBoundedByCountAndTime) {
  const SteadyTime t0{};
  const std::optional<std::string_view> none;
  RetryPacing p;
  EXPECT_EQ(p.busy(0, none, 30s, t0, 0), 1s);
  EXPECT_EQ(p.busy(0, none, 30s, t0 + 1s, 0), 2s);
  EXPECT_EQ(p.busy(0, none, 30s, t0 + 3s, 0), 4s);
  EXPECT_EQ(p.busy(0, none, 30s, t0 + 7s, 0), 8s);
  EXPECT_TRUE(p.slot(0).busy_wait);
  EXPECT_EQ(p.slot(0).not_before, t0 + 15s);
  EXPECT_FALSE(p.busy(0, none, 30s, t0 + 15s, 0));

  RetryPacing later;
  EXPECT_EQ(later.busy(0, "3600", 30s, t0, 0), 30s);
  EXPECT_FALSE(later.busy(0, "3600", 30s, t0 + 30s, 0));

  RetryPacing far;  // a date no wait reaches is the limit
  EXPECT_EQ(far.busy(0, "Fri, 31 Dec 9999 23:59:59 GMT", 30s, t0, 1765800000), 30s);

  RetryPacing spell;
  EXPECT_EQ(spell.busy(0, "20", 30s, t0, 0), 20s);
  EXPECT_EQ(spell.busy(0, "20", 30s, t0 + 20s, 0), 10s);  // what is left of the limit
  spell.worthwhile(0, t0 + 39s);
  EXPECT_EQ(spell.busy(0, "20", 30s, t0 + 40s, 0), 20s);
  EXPECT_FALSE(spell.slot(1).busy_wait);
}

// A refusal while other connections deliver caps the workers at those
// connections; one more is tried after 5 s without refusal, and a refusal of
// the one tried doubles that time. A refusal with nobody delivering leaves
// the cap alone (the busy wait and its limit decide then).
TEST(RetryPacing, ConnectionCapFollowsWhatTheServerServes) {
  const SteadyTime t0{};
  RetryPacing p;
  EXPECT_EQ(p.connection_cap(16), 16u);
  EXPECT_EQ(p.delivering_besides(5, t0), 0u);
  p.worthwhile(0, t0);
  p.worthwhile(1, t0);
  EXPECT_EQ(p.delivering_besides(5, t0 + 1s), 2u);
  EXPECT_EQ(p.delivering_besides(1, t0 + 1s), 1u);
  EXPECT_EQ(p.delivering_besides(5, t0 + 5s), 0u);  // past the delivering window
  p.refused(5, 16, std::nullopt, 30s, t0 + 1s, 0);
  EXPECT_EQ(p.connection_cap(16), 2u);
  EXPECT_EQ(p.connection_cap(1), 1u);
  EXPECT_FALSE(p.try_one_more(16, t0 + 5s));
  EXPECT_TRUE(p.try_one_more(16, t0 + 6s));
  EXPECT_EQ(p.connection_cap(16), 3u);
  p.worthwhile(0, t0 + 7s);
  p.worthwhile(1, t0 + 7s);
  p.refused(2, 16, std::nullopt, 30s, t0 + 7s, 0);  // the one tried
  EXPECT_EQ(p.connection_cap(16), 2u);
  EXPECT_FALSE(p.try_one_more(16, t0 + 16s));
  EXPECT_TRUE(p.try_one_more(16, t0 + 17s));  // after 10 s now
  EXPECT_FALSE(p.try_one_more(3, t0 + 60s));  // never beyond the transfer's count

  RetryPacing alone;
  alone.worthwhile(3, t0);
  alone.refused(3, 16, std::nullopt, 30s, t0, 0);  // nobody else delivers: still at least one
  EXPECT_EQ(alone.connection_cap(16), 1u);

  // Connections the server streams to, though none has delivered 64 KiB
  // yet, are those it serves: the cap keeps them, fewer than were at work.
  struct Served {
    std::uint32_t served;
    std::uint32_t running;
    std::uint32_t cap;
  };
  const Served cases[] = {{5, 16, 5}, {0, 16, 1}, {15, 16, 15}, {12, 8, 7}};
  for (const Served& c : cases) {
    SCOPED_TRACE(c.served);
    RetryPacing early;
    early.refused(3, c.running, std::nullopt, 30s, t0, 0, c.served);
    EXPECT_EQ(early.connection_cap(16), c.cap);
  }
}

// A refused id waits the busy curve (1 s doubled per refusal since its last
// answer worth its request, or the Retry-After asked) before it asks again,
// and every refusal leaves fewer connections than were at work, even while
// all of them deliver.
TEST(RetryPacing, RefusalsPauseTheirIdAndLowerTheCapBelowThoseAtWork) {
  const SteadyTime t0{};
  RetryPacing p;
  for (std::uint32_t id = 0; id < 16; ++id) p.worthwhile(id, t0);
  p.refused(3, 16, std::nullopt, 30s, t0, 0);
  EXPECT_EQ(p.slot(3).not_before, t0 + 1s);
  EXPECT_TRUE(p.slot(3).busy_wait);
  EXPECT_EQ(p.connection_cap(16), 15u);
  p.refused(3, 15, std::nullopt, 30s, t0, 0);
  EXPECT_EQ(p.slot(3).not_before, t0 + 2s);
  EXPECT_EQ(p.connection_cap(16), 14u);
  p.refused(4, 14, "7", 30s, t0, 0);
  EXPECT_EQ(p.slot(4).not_before, t0 + 7s);
  p.refused(5, 14, "3600", 30s, t0, 0);
  EXPECT_EQ(p.slot(5).not_before, t0 + 30s);
  p.worthwhile(3, t0 + 3s);
  p.refused(3, 13, std::nullopt, 30s, t0 + 3s, 0);
  EXPECT_EQ(p.slot(3).not_before, t0 + 4s);  // the curve starts afresh
  EXPECT_EQ(p.connection_cap(16), 12u);
}

// Whole answers too short for the rest of the file: judged after eight in a
// row, by the rest over their mean size against 1024 answers; an answer worth
// its request starts the count afresh.
TEST(RetryPacing, RangesStopPayingWhenTheRestWouldTakeTooManyShortAnswers) {
  RetryPacing one_byte;
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(one_byte.ranges_stop_paying(1, 1 << 20));
  EXPECT_TRUE(one_byte.ranges_stop_paying(1, 1 << 20));
  RetryPacing capped;  // 32 KiB answers: 64 of them for 2 MiB
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(capped.ranges_stop_paying(32768, 2 << 20));
  EXPECT_TRUE(capped.ranges_stop_paying(32768, 200ull << 20));  // 6400 for 200 MiB
  RetryPacing refreshed;
  for (int i = 0; i < 7; ++i) refreshed.ranges_stop_paying(1, 1 << 20);
  refreshed.worthwhile(0, SteadyTime{});
  EXPECT_FALSE(refreshed.ranges_stop_paying(1, 1 << 20));
}

// While others deliver, a head is awaited 1 s, or four times the slowest head
// seen when that is longer.
TEST(RetryPacing, QueuedHeadWaitFollowsTheSlowestHead) {
  RetryPacing p;
  EXPECT_EQ(p.queued_head_wait(), 1s);
  p.head_came(200ms);
  EXPECT_EQ(p.queued_head_wait(), 1s);
  p.head_came(5s);
  p.head_came(1s);
  EXPECT_EQ(p.queued_head_wait(), 20s);
}

}  // namespace
}  // namespace korvel
