#include "engine/rolling_recycle.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

std::optional<std::uint32_t> next_id(RollingRecycle& r) {
  const std::optional<Replaceable> next = r.next();
  if (!next) return std::nullopt;
  return next->id;
}

// A recycle that finds no id free for a replacement ends when no replacement
// is under way, so the next recycle can start; with one under way it waits
// for that one's end, which makes room.
TEST(RollingRecycle, NoRoomEndsARecycleOnlyWithNothingUnderWay) {
  RollingRecycle idle;
  idle.start({{3, 0.0}, {5, 0.0}});
  idle.no_room();
  EXPECT_FALSE(idle.active());
  idle.start({{7, 0.0}});
  EXPECT_EQ(next_id(idle), 7u);

  RollingRecycle busy;
  busy.start({{3, 0.0}, {5, 0.0}});
  ASSERT_EQ(next_id(busy), 3u);
  busy.replacing(10, {3, 0.0}, 0);
  busy.no_room();
  EXPECT_TRUE(busy.active());
  busy.took_over(10);
  busy.judged(10, true);
  EXPECT_EQ(next_id(busy), 5u);
}

// One replacement at a time until one pays; then the wave grows with every
// take-over. A replacement that does not pay ends the recycle: nothing more
// leaves the queue.
TEST(RollingRecycle, TheWaveGrowsOnlyOnceAReplacementPaid) {
  RollingRecycle paying;
  paying.start({{1, 10.0}, {2, 10.0}, {3, 10.0}, {4, 10.0}});
  ASSERT_EQ(next_id(paying), 1u);
  paying.replacing(20, {1, 10.0}, 0);
  paying.took_over(20);
  EXPECT_EQ(next_id(paying), std::nullopt) << "the first replacement is not judged yet";
  ASSERT_EQ(paying.judging().at(20).rate, 10.0);
  paying.judged(20, true);
  ASSERT_EQ(next_id(paying), 2u);
  paying.replacing(21, {2, 10.0}, 100);
  ASSERT_EQ(next_id(paying), 3u);
  paying.replacing(22, {3, 10.0}, 200);
  EXPECT_EQ(next_id(paying), std::nullopt) << "the wave grew to two once the first paid";
  paying.took_over(21);
  EXPECT_EQ(next_id(paying), 4u) << "and grows with every take-over";

  RollingRecycle alike;
  alike.start({{1, 10.0}, {2, 10.0}, {3, 10.0}});
  ASSERT_EQ(next_id(alike), 1u);
  alike.replacing(20, {1, 10.0}, 0);
  alike.took_over(20);
  alike.judged(20, false);
  EXPECT_FALSE(alike.active());
  EXPECT_EQ(next_id(alike), std::nullopt);

  // No connection delivers: the full wave at once.
  RollingRecycle dead;
  dead.start({{1, 0.0}, {2, 0.0}, {3, 0.0}, {4, 0.0}, {5, 0.0}}, true);
  for (std::uint32_t id = 1; id <= kRecycleWave; ++id) {
    ASSERT_EQ(next_id(dead), id);
    dead.replacing(20 + id, {id, 0.0}, 0);
  }
  EXPECT_EQ(next_id(dead), std::nullopt);
}

// A replacement that ends before taking over ends the recycle only when its
// connection still holds the row it was to take; a connection that finished
// that row meanwhile and took another refused nothing; one refused by another
// URL than its connection's costs that URL (its connection is replaced again,
// once).
TEST(RollingRecycle, OnlyARefusalWhileTheRowIsStillHeldEndsTheRecycle) {
  RollingRecycle moved_on;
  moved_on.start({{3, 0.0}, {5, 0.0}});
  ASSERT_EQ(next_id(moved_on), 3u);
  moved_on.replacing(10, {3, 0.0}, 4096);
  moved_on.ended(10, 65536);  // connection 3 now holds a row beginning at 65536
  EXPECT_EQ(next_id(moved_on), 5u);

  RollingRecycle refused;
  refused.start({{3, 0.0}, {5, 0.0}});
  ASSERT_EQ(next_id(refused), 3u);
  refused.replacing(10, {3, 0.0}, 4096);
  refused.ended(10, 4096);
  EXPECT_FALSE(refused.active());
  EXPECT_EQ(next_id(refused), std::nullopt);

  RollingRecycle elsewhere;
  elsewhere.start({{3, 0.0}, {5, 0.0}});
  ASSERT_EQ(next_id(elsewhere), 3u);
  elsewhere.replacing(10, {3, 0.0}, 4096);
  elsewhere.ended(10, 4096, true);
  const std::optional<Replaceable> again = elsewhere.next();
  ASSERT_TRUE(again) << "another URL's refusal ended the recycle";
  EXPECT_EQ(again->id, 3u) << "the same connection, first";
  elsewhere.replacing(11, *again, 4096);
  elsewhere.ended(11, 4096, true);
  EXPECT_FALSE(elsewhere.active()) << "once: a second refusal ends the recycle";
}

}  // namespace
}  // namespace korvel
