#include "engine/uri_pool.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(UriPool, RotatesSkipsFailedAndNeverClearsFlags) {
  auto pool = new_uri_pool({"http://a/", "http://b/", "http://c/"});
  ASSERT_TRUE(pool);
  auto& p = **pool;
  EXPECT_EQ(p.next_uri(), "http://a/");
  EXPECT_EQ(p.next_uri(), "http://b/");
  EXPECT_EQ(p.next_uri(), "http://c/");
  p.mark_uri_failed("http://b/");
  // The URL after a failed one is picked for two of every three calls.
  EXPECT_EQ(p.next_uri(), "http://a/");
  EXPECT_EQ(p.next_uri(), "http://c/");
  EXPECT_EQ(p.next_uri(), "http://c/");
  EXPECT_FALSE(p.all_uris_failed());
  EXPECT_TRUE(p.other_usable("http://a/"));
  p.mark_uri_failed("http://a/?x=1");  // any other text marks nothing
  p.mark_uri_failed("http://a/");
  EXPECT_FALSE(p.other_usable("http://c/"));
  p.mark_uri_failed("http://c/");
  EXPECT_TRUE(p.all_uris_failed());
  // Every URL failed: the one at the pick index (counter 6 % 3 = 0).
  EXPECT_EQ(p.next_uri(), "http://a/");
}

TEST(UriPool, EmptyListFails) {
  auto pool = new_uri_pool({});
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "no URI available");
}

}  // namespace
}  // namespace korvel
