#include "engine/uri_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>
#include <optional>
#include <set>
#include <string>

#include "support/fake_clock.h"

namespace korvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A pool over `uris` whose picks read `clock`.
std::shared_ptr<UriPool> pool_on(const std::shared_ptr<test::FakeClock>& clock,
                                 std::vector<std::string> uris) {
  auto pool = new_uri_pool(std::move(uris), clock);
  EXPECT_TRUE(pool);
  return pool ? *pool : nullptr;
}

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

// URLs answering ranged requests whole: a mirror is dropped for good and
// reported once (its later whole answers counted in the report); the typed
// URL is passed over while a URL usable for ranges remains, never reported,
// and is the one asked once no other is.
TEST(UriPool, AUrlAnsweringRangesWholeCostsThatUrlOnly) {
  auto pool = new_uri_pool({"http://typed/", "http://m1/", "http://m2/"});
  ASSERT_TRUE(pool);
  auto& p = **pool;
  EXPECT_TRUE(p.note_whole_answer_to_range("http://m1/"));
  EXPECT_TRUE(p.note_whole_answer_to_range("http://m1/"));
  EXPECT_TRUE(p.note_whole_answer_to_range("http://typed/"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.next_uri(), "http://m2/");
  // The last URL usable for ranges answers whole beside a typed URL that
  // does too: the mirror serves nothing the typed URL does not, and the plain
  // stream, now due, is the typed URL's.
  EXPECT_TRUE(p.note_whole_answer_to_range("http://m2/"));
  const std::vector<DroppedUri> dropped = p.take_dropped();
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].url, "http://m1/");
  EXPECT_EQ(dropped[0].reason, "answers ranged requests with the whole file");
  EXPECT_EQ(dropped[0].answers, 2u);
  EXPECT_EQ(dropped[1].url, "http://m2/");
  EXPECT_TRUE(p.take_dropped().empty());
  EXPECT_FALSE(p.all_uris_failed());
  EXPECT_EQ(p.next_uri(), "http://typed/");
  EXPECT_EQ(p.next_uri(), "http://typed/");
  // The typed URL answering whole with no other URL left: nothing changes.
  EXPECT_FALSE(p.note_whole_answer_to_range("http://typed/"));
}

// A URL that served ranges and then answers one whole (a proxy that began
// rationing its ranges) serves the whole file only from then on: it is
// passed over while another URL serves ranges, not dropped; the last URL
// usable for ranges answering whole leaves the choice to the transfer.
TEST(UriPool, AUrlThatServedRangesAndThenAnswersWholeIsPassedOver) {
  auto pool = new_uri_pool({"http://typed/", "http://m/"});
  ASSERT_TRUE(pool);
  auto& p = **pool;
  p.served_range("http://typed/");
  p.served_range("http://m/");
  EXPECT_TRUE(p.note_whole_answer_to_range("http://m/"));
  EXPECT_TRUE(p.take_dropped().empty());
  EXPECT_FALSE(p.given_up("http://m/"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.next_uri(), "http://typed/");
  EXPECT_FALSE(p.note_whole_answer_to_range("http://typed/"));
  EXPECT_EQ(p.next_uri(), "http://typed/");
}

// A server that rations its ranges may answer a first request whole while
// its other answers are 206s: the typed URL, passed over for its whole
// answer, is picked again once a 206 of it comes, and a later whole answer
// is rationing. A mirror dropped for its whole answers stays dropped.
TEST(UriPool, ATypedUrlPassedOverForAWholeAnswerIsBackWithItsNext206) {
  auto pool = new_uri_pool({"http://typed/", "http://m1/", "http://m2/"});
  ASSERT_TRUE(pool);
  auto& p = **pool;
  EXPECT_TRUE(p.note_whole_answer_to_range("http://typed/"));
  EXPECT_TRUE(p.note_whole_answer_to_range("http://m2/"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.next_uri(), "http://m1/");
  p.served_range("http://typed/");
  p.served_range("http://m2/");
  std::set<std::string> picked;
  for (int i = 0; i < 6; ++i) picked.insert(p.next_uri());
  EXPECT_EQ(picked, (std::set<std::string>{"http://typed/", "http://m1/"}));
  EXPECT_TRUE(p.note_whole_answer_to_range("http://typed/"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.next_uri(), "http://m1/");
}

// Speeds measured over the run: a URL below a quarter of the fastest one's
// rate is passed over while the fast one is not failed, also by a pick that
// avoids the fast one; a URL not measured yet stays in the rotation.
TEST(UriPool, PicksPassOverAUrlMeasuredSlow) {
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://slow/", "http://fast/", "http://new/"});
  ASSERT_TRUE(pool);
  auto& p = *pool;
  const SteadyTime now = clock->steady_now();
  // Too little seen yet: nothing counts, the pool rotates.
  p.note_delivered("http://slow/", 1000, milliseconds(10), now);
  p.note_delivered("http://fast/", 500000, milliseconds(10), now);
  EXPECT_EQ(p.next_uri(), "http://slow/");
  EXPECT_EQ(p.next_uri(), "http://fast/");
  EXPECT_EQ(p.next_uri(), "http://new/");
  // 64 KiB/s against 100 MB/s, over half a second of streaming each.
  p.note_delivered("http://slow/", 32768, milliseconds(500), now);
  p.note_delivered("http://fast/", 50'000'000, milliseconds(500), now);
  for (int i = 0; i < 6; ++i) EXPECT_NE(p.next_uri(), "http://slow/");
  EXPECT_EQ(p.next_uri_besides("http://fast/"), "http://new/");
  // Once the unmeasured URL proves slow too, a replacement for a connection to
  // the fast URL goes to the fast URL again rather than to a slow one.
  p.note_delivered("http://new/", 10000, milliseconds(500), now);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.next_uri_besides("http://fast/"), "http://fast/");
  // A quarter of the fastest rate or more is not slow.
  p.note_delivered("http://new/", 30'000'000, milliseconds(0), now);
  EXPECT_EQ(p.next_uri_besides("http://fast/"), "http://new/");
  // The fast ones failed: the slow one serves.
  p.mark_uri_failed("http://fast/");
  p.mark_uri_failed("http://new/");
  EXPECT_EQ(p.next_uri(), "http://slow/");
}

// A URL whose answers under way have brought no measure yet waits for it
// once another URL is measured: a fast typed URL whose answers are cut
// after a few hundred kilobytes gets every retry, where a rotation would
// hand one in two to a mirror crawling at 20 KB/s. A URL with nothing under
// way still takes its turn.
TEST(UriPool, AUrlWhoseAnswersHaveNotYetBroughtAMeasureWaitsForIt) {
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://typed/", "http://crawling/", "http://idle/"});
  ASSERT_TRUE(pool);
  auto& p = *pool;
  const SteadyTime now = clock->steady_now();
  p.request_started("http://typed/");
  p.request_started("http://crawling/");
  // Nothing measured: the pool rotates.
  EXPECT_EQ(p.next_uri(), "http://typed/");
  EXPECT_EQ(p.next_uri(), "http://crawling/");
  EXPECT_EQ(p.next_uri(), "http://idle/");
  p.note_delivered("http://typed/", 1'200'000, milliseconds(100), now);
  p.note_delivered("http://crawling/", 2000, milliseconds(100), now);
  p.request_ended("http://typed/");
  std::set<std::string> picked;
  for (int i = 0; i < 6; ++i) picked.insert(p.next_uri());
  EXPECT_EQ(picked, (std::set<std::string>{"http://typed/", "http://idle/"}));
  // Its answers brought its measure: its own rate decides from then on.
  p.note_delivered("http://crawling/", 3'000'000, milliseconds(100), now);
  picked.clear();
  for (int i = 0; i < 6; ++i) picked.insert(p.next_uri());
  EXPECT_TRUE(picked.count("http://crawling/"));
}

// Which URL a connection beside those at work on a URL asks: one back from
// its rest with no request out (its try; none while it rests or once a
// request of it is out), else one with room the URL is measured slow beside.
TEST(UriPool, ABetterUrlIsOneBackFromItsRestOrOneFourTimesFaster) {
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://typed/", "http://m/"});
  ASSERT_TRUE(pool);
  auto& p = *pool;
  const auto now = [&] { return clock->steady_now(); };
  p.note_delivered("http://m/", 65536, seconds(1), now());
  p.note_fault("http://typed/", now(), false, now());
  EXPECT_FALSE(p.better_than("http://m/", now())) << "resting";
  clock->advance(seconds(2));
  const std::optional<UriPool::Better> due = p.better_than("http://m/", now());
  ASSERT_TRUE(due);
  EXPECT_EQ(due->url, "http://typed/");
  EXPECT_TRUE(due->trial);
  p.request_started("http://typed/");
  EXPECT_FALSE(p.better_than("http://m/", now())) << "its try is out";
  // The try answers, and brings 1 MiB/s: the mirror's 64 KiB/s is slow beside it.
  p.note_worthwhile("http://typed/", now() - seconds(1));
  p.note_answered("http://typed/");
  p.note_delivered("http://typed/", 1 << 20, seconds(1), now());
  const std::optional<UriPool::Better> faster = p.better_than("http://m/", now());
  ASSERT_TRUE(faster);
  EXPECT_EQ(faster->url, "http://typed/");
  EXPECT_FALSE(faster->trial);
  EXPECT_FALSE(p.better_than("http://typed/", now()));
  // A quarter of its rate is not slow.
  p.note_delivered("http://m/", 2 << 20, seconds(1), now());
  EXPECT_FALSE(p.better_than("http://m/", now()));
}

// A URL back from its rest is judged by its first bytes before they span a
// measure: its try brought a first-second burst (nginx sends a second's worth
// of its rate at once) in 5 ms, a rate it reaches at least over the quarter
// second a measure needs; the connections of a 64 KiB/s mirror move to it at
// once, and new requests go to it too. A try that brought little in those
// 5 ms (less than a quarter of the mirror's rate over a quarter second)
// shows nothing yet: it waits for its measure, the mirror keeps its
// connections.
TEST(UriPool, AUrlBackFromItsRestIsJudgedByItsFirstBytes) {
  const struct {
    const char* name;
    std::uint64_t first_bytes;
    bool mirror_gives_way;
  } cases[] = {
      {"a burst of a second at 1 MiB/s", (1 << 20) - 300, true},
      {"2 KiB", 2 << 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<test::FakeClock>();
    const auto pool = pool_on(clock, {"http://typed/", "http://m/"});
    ASSERT_TRUE(pool);
    auto& p = *pool;
    const auto now = [&] { return clock->steady_now(); };
    p.request_started("http://m/");
    p.note_delivered("http://m/", 65536, seconds(1), now());
    p.note_fault("http://typed/", now(), false, now());
    EXPECT_FALSE(p.better_than("http://m/", now())) << "resting";
    clock->advance(seconds(2));
    p.request_started("http://typed/");
    p.note_worthwhile("http://typed/", now() - milliseconds(5));
    p.note_answered("http://typed/");
    p.note_delivered("http://typed/", c.first_bytes, milliseconds(5), now());
    const std::optional<UriPool::Better> better = p.better_than("http://m/", now());
    EXPECT_EQ(better.has_value(), c.mirror_gives_way);
    if (better) {
      EXPECT_EQ(better->url, "http://typed/");
    }
    std::set<std::string> picked;
    for (int i = 0; i < 4; ++i) picked.insert(p.next_uri());
    EXPECT_EQ(picked.count("http://typed/") == 1, c.mirror_gives_way);
  }
}

// A URL measured fast that then failed is tried by one request once its rest
// is over: while that try is out, the speed it had before moves no row of a
// slower mirror to it (a dead typed URL otherwise drew every mirror's row
// the moment its rest ended, four requests at once).
TEST(UriPool, AFastUrlBackFromItsRestIsTriedByOneRequest) {
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://typed/", "http://m/"});
  ASSERT_TRUE(pool);
  auto& p = *pool;
  const auto now = [&] { return clock->steady_now(); };
  p.note_delivered("http://typed/", 1 << 20, seconds(1), now());
  p.note_delivered("http://m/", 200 << 10, seconds(1), now());
  ASSERT_TRUE(p.better_than("http://m/", now())) << "measured four times faster";
  p.note_fault("http://typed/", now(), false, now());
  EXPECT_FALSE(p.better_than("http://m/", now())) << "resting";
  clock->advance(seconds(2));
  const std::optional<UriPool::Better> due = p.better_than("http://m/", now());
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->trial);
  p.request_started("http://typed/");
  EXPECT_FALSE(p.better_than("http://m/", now())) << "its try is out";
}

// Three URLs at 512, 128 and 32 KiB/s per connection, their heads as quick:
// a request goes where its row ends soonest, the fast URL, where a rotation
// over the URLs not four times slower would give the 128 KiB/s one every
// other row. A URL within twice the soonest end takes its turn; with the
// fast one at its cap, the next soonest gets the row; a URL whose heads take
// long is passed over for a short row.
TEST(UriPool, ARequestGoesWhereItsRowEndsSoonest) {
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://fast/", "http://middle/", "http://slow/"});
  ASSERT_TRUE(pool);
  auto& p = *pool;
  const SteadyTime now = clock->steady_now();
  p.note_delivered("http://fast/", 512 << 10, seconds(1), now);
  p.note_delivered("http://middle/", 128 << 10, seconds(1), now);
  p.note_delivered("http://slow/", 32 << 10, seconds(1), now);
  for (const char* url : {"http://fast/", "http://middle/", "http://slow/"}) p.note_head(url, milliseconds(5));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.next_uri(1 << 20), "http://fast/");
  // Twice as slow is as good: the two take turns.
  p.note_delivered("http://middle/", 640 << 10, seconds(1), now);  // 384 KiB/s over two seconds
  std::set<std::string> picked;
  for (int i = 0; i < 6; ++i) picked.insert(p.next_uri(1 << 20));
  EXPECT_EQ(picked, (std::set<std::string>{"http://fast/", "http://middle/"}));
  // The fast one rations, at its cap: the middle one.
  p.request_started("http://fast/");
  p.ration("http://fast/", 1, now);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.next_uri(1 << 20), "http://middle/");
  p.request_ended("http://fast/");
  // Heads of 2 s at the middle one: a row of 64 KiB ends sooner at the fast one.
  for (int i = 0; i < 20; ++i) p.note_head("http://middle/", seconds(2));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.next_uri(64 << 10), "http://fast/");
}

// A URL's speed is its recent one: a mirror fast at first that slows down is
// passed over once the window holds its slow bytes, however much it brought
// before; one that speeds up again is picked again. A URL that brings nothing
// new keeps the rate last measured.
TEST(UriPool, SpeedIsTheRecentOne) {
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://a/", "http://b/"});
  ASSERT_TRUE(pool);
  auto& p = *pool;
  // Ten seconds of a at 10 MB/s and b at 1 MB/s: b is slow.
  for (int s = 0; s < 10; ++s) {
    clock->advance(seconds(1));
    p.note_delivered("http://a/", 10'000'000, seconds(1), clock->steady_now());
    p.note_delivered("http://b/", 1'000'000, seconds(1), clock->steady_now());
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.next_uri(), "http://a/");
  // A hundred seconds on, a brings 16 KB/s while b keeps its rate.
  clock->advance(seconds(100));
  for (int s = 0; s < 3; ++s) {
    clock->advance(seconds(1));
    p.note_delivered("http://a/", 16'000, seconds(1), clock->steady_now());
    p.note_delivered("http://b/", 1'000'000, seconds(1), clock->steady_now());
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.next_uri(), "http://b/");
  // Nothing new for a while: each keeps the rate last measured.
  clock->advance(seconds(30));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.next_uri(), "http://b/");
}

// A fault rests its URL for a backoff (1 s, doubled per fault in a row), then
// one pick per backoff tries it; faults of requests sent before the last one
// belong to it; an answer that brings 64 KiB after the fault puts the URL
// back in use, one that ends whole ends its faults. Three faults in a row
// give a mirror up, and the first URL only once it no longer answers (a
// fault in a row without a head).
TEST(UriPool, AFaultRestsTheUrlForAWhile) {
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://typed/", "http://m/"});
  ASSERT_TRUE(pool);
  auto& p = *pool;
  const auto now = [&] { return clock->steady_now(); };
  const SteadyTime sent = now();
  clock->advance(milliseconds(200));
  p.note_fault("http://typed/", sent, true, now());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.next_uri(), "http://m/");
  EXPECT_FALSE(p.all_uris_failed());
  // Six more cuts of requests sent before it: the same fault.
  clock->advance(milliseconds(100));
  for (int i = 0; i < 6; ++i) p.note_fault("http://typed/", sent, true, now());
  // An answer sent before the fault ends whole: the URL is back at once.
  p.note_answered("http://typed/");
  EXPECT_EQ(p.next_uri(), "http://typed/");

  // A fault whose backoff has passed: one pick tries the URL, the next waits.
  p.note_fault("http://m/", now(), false, now());
  clock->advance(seconds(5));
  EXPECT_EQ(p.next_uri_besides("http://typed/"), "http://m/");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.next_uri(), "http://typed/");
  // Its try brings 64 KiB: in use again.
  p.note_worthwhile("http://m/", now());
  std::set<std::string> picked;
  for (int i = 0; i < 4; ++i) picked.insert(p.next_uri());
  EXPECT_EQ(picked.size(), 2u);

  // Two more faults of requests sent after the last one give the mirror up.
  for (int i = 0; i < 2; ++i) {
    clock->advance(seconds(1));
    p.note_fault("http://m/", now(), true, now());
  }
  EXPECT_TRUE(p.all_uris_failed() == false && !p.other_usable("http://typed/"));

  // The first URL: faults with a head or without go on resting it, never
  // give it up: it defines the file, and is asked again at its backoff.
  for (int i = 0; i < 5; ++i) {
    clock->advance(seconds(1));
    p.note_fault("http://typed/", now(), i % 2 == 0, now());
  }
  EXPECT_FALSE(p.all_uris_failed());
  EXPECT_EQ(p.next_uri(), "http://typed/");  // every other URL failed: picked in its backoff
}

// A URL whose connections fail before any head (a server that refuses
// connections while it starts) rests and is asked again at its backoff, the
// typed URL for as long as the transfer runs, a mirror until its third fault
// in a row; a URL whose cut answers bring bytes answers: its rests do not
// grow.
TEST(UriPool, FaultsWithoutAHeadRestAndBytesKeepTheRestShort) {
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://typed/", "http://m/"});
  ASSERT_TRUE(pool);
  auto& p = *pool;
  const auto now = [&] { return clock->steady_now(); };
  for (int i = 0; i < 8; ++i) {
    clock->advance(seconds(40));
    p.note_fault("http://typed/", now(), false, now());
    EXPECT_FALSE(p.given_up("http://typed/")) << i;
  }
  clock->advance(seconds(31));
  EXPECT_EQ(p.next_uri(), "http://typed/");
  p.note_fault("http://m/", now(), false, now());
  clock->advance(seconds(2));
  p.note_fault("http://m/", now(), false, now());
  EXPECT_FALSE(p.given_up("http://m/"));
  clock->advance(seconds(2));
  p.note_fault("http://m/", now(), false, now());
  EXPECT_TRUE(p.given_up("http://m/"));

  // Cut answers that brought bytes: a second's rest each time, however many.
  const auto other = pool_on(clock, {"http://typed/", "http://m/"});
  ASSERT_TRUE(other);
  for (int i = 0; i < 6; ++i) {
    clock->advance(seconds(5));
    other->note_fault("http://typed/", now(), true, now(), std::nullopt, true);
  }
  clock->advance(milliseconds(1010));
  std::set<std::string> picked;
  for (int i = 0; i < 2; ++i) picked.insert(other->next_uri());
  EXPECT_TRUE(picked.contains("http://typed/"));
}

// A typed URL whose probe failed in a way that may pass comes after the
// mirror that answered the probe; it is still the user's URL: its faults rest
// it, never give it up, while a second mirror's third fault does.
TEST(UriPool, ATypedUrlAfterTheAnsweringMirrorIsNeverGivenUp) {
  const auto clock = std::make_shared<test::FakeClock>();
  auto made = new_uri_pool({"http://m/", "http://typed/", "http://m2/"}, clock, 1);
  ASSERT_TRUE(made);
  UriPool& p = **made;
  const auto now = [&] { return clock->steady_now(); };
  for (int i = 0; i < 6; ++i) {
    clock->advance(seconds(40));
    p.note_fault("http://typed/", now(), i % 2 == 0, now());
    p.note_fault("http://m2/", now(), false, now());
    EXPECT_FALSE(p.given_up("http://typed/")) << i;
  }
  EXPECT_TRUE(p.given_up("http://m2/"));
  clock->advance(seconds(31));
  std::set<std::string> picked;
  for (int i = 0; i < 4; ++i) picked.insert(p.next_uri());
  EXPECT_TRUE(picked.contains("http://typed/"));
}

// A URL that refuses connections while its server serves others rations:
// its cap is the connections served, and the refused row goes at once to
// another URL with room; at its cap the URL gets no new request while
// another has room, and one more connection is tried after a while.
TEST(UriPool, ARationingUrlKeepsItsOwnCap) {
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://typed/", "http://m/"});
  ASSERT_TRUE(pool);
  auto& p = *pool;
  for (int i = 0; i < 2; ++i) p.request_started("http://m/");
  EXPECT_TRUE(p.ration("http://m/", 2, clock->steady_now()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.next_uri(), "http://typed/");
  p.request_ended("http://m/");
  std::set<std::string> picked;
  for (int i = 0; i < 2; ++i) picked.insert(p.next_uri());
  EXPECT_TRUE(picked.contains("http://m/"));
  p.request_started("http://m/");
  clock->advance(kUrlOneMoreAfter);
  picked.clear();
  for (int i = 0; i < 2; ++i) picked.insert(p.next_uri());
  EXPECT_TRUE(picked.contains("http://m/"));
  // Every URL at its cap: no other has room for a refused row.
  p.request_started("http://m/");
  p.request_started("http://typed/");
  EXPECT_FALSE(p.ration("http://typed/", 0, clock->steady_now()));
}

// When the connection whose fault counted asks the URL again, keeping its
// row meanwhile: a first fault in a row may be one lost connection, so soon
// (while other picks wait a second); a second one after its backoff of a
// second. A longer wait (a third fault's 2 s, a busy answer asking more than
// a second) leaves the row to the URLs that deliver: the connection does not
// wait for the URL, and the URL's first pick past its backoff tries it.
TEST(UriPool, TheConnectionOfAFaultKeepsItsRowOnlyForASoonTry) {
  using Again = std::optional<std::chrono::nanoseconds>;  // after the fault; none: the row goes on
  struct Step {
    const char* what;
    std::optional<std::chrono::nanoseconds> asked;
    Again again;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"cuts",
       {{"first", {}, kFirstFaultRetry}, {"second", {}, seconds(1)}, {"third", {}, {}}, {"fourth", {}, {}}}},
      {"busy", {{"busy 5 s", seconds(5), {}}, {"busy 0 s", seconds(0), seconds(1)}}},
      {"busy a second", {{"busy 1 s", seconds(1), seconds(1)}, {"busy 2 s", seconds(2), {}}}},
      {"cut, then busy", {{"cut", {}, kFirstFaultRetry}, {"busy 1 s", seconds(1), seconds(1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<test::FakeClock>();
    const auto pool = pool_on(clock, {"http://typed/", "http://m/"});
    ASSERT_TRUE(pool);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      clock->advance(seconds(10));
      const SteadyTime at = clock->steady_now();
      const std::optional<SteadyTime> again = pool->note_fault("http://typed/", at, true, at, step.asked);
      ASSERT_EQ(again.has_value(), step.again.has_value());
      if (again) {
        EXPECT_EQ(*again - at, *step.again);
      }
    }
  }
  // Other picks rest the URL a second after its first fault.
  const auto clock = std::make_shared<test::FakeClock>();
  const auto pool = pool_on(clock, {"http://typed/", "http://m/"});
  ASSERT_TRUE(pool);
  pool->note_fault("http://typed/", clock->steady_now(), true, clock->steady_now());
  clock->advance(milliseconds(990));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pool->next_uri(), "http://m/");
}

TEST(UriPool, EmptyListFails) {
  auto pool = new_uri_pool({});
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "no URI available");
}

}  // namespace
}  // namespace korvel
