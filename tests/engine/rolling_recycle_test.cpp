#include "engine/rolling_recycle.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// A recycle that finds no id free for a replacement ends when no replacement
// is under way, so the next recycle can start; with one under way it waits
// for that one's end, which makes room.
TEST(RollingRecycle, NoRoomEndsARecycleOnlyWithNothingUnderWay) {
  RollingRecycle idle;
  idle.start({3, 5});
  idle.no_room();
  EXPECT_FALSE(idle.active());
  idle.start({7});
  EXPECT_EQ(idle.next(), 7u);

  RollingRecycle busy;
  busy.start({3, 5});
  ASSERT_EQ(busy.next(), 3u);
  busy.replacing(10, 3);
  busy.no_room();
  EXPECT_TRUE(busy.active());
  busy.took_over(10);
  EXPECT_EQ(busy.next(), 5u);
}

}  // namespace
}  // namespace korvel
