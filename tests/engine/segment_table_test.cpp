#include "engine/segment_table.h"

#include "engine/row_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace korvel {
namespace {

const SteadyTime kNow = SteadyTime(std::chrono::seconds(100));

Segment row(std::uint64_t start, std::uint64_t committed, std::uint64_t end) {
  Segment s;
  s.start = start;
  s.committed = s.reserved = committed;
  s.end = end;
  return s;
}

SegmentTable table_of(std::vector<Segment> rows, std::uint64_t total, std::uint64_t min_split = 65536) {
  SegmentTable t;
  t.rows = std::move(rows);
  t.total_size = total;
  t.min_split = min_split;
  return t;
}

// The mode of a transfer that went to one stream for `why` (No: over ranges).
StreamMode entered(OneStream why) {
  StreamMode m;
  m.enter(why);
  return m;
}

TEST(SegmentTable, FirstWorkerTakesTheFreeRowOthersSplitTheLargestOpenRange) {
  SegmentTable t = table_of({row(0, 0, 1000000)}, 1000000);
  auto a = acquire_segment(t, 0, kNow);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (AcquiredSegment{0, 1000000, 0}));
  auto b = acquire_segment(t, 1, kNow);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->position, 122u * 4096);  // the middle lowered to 4096
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].end, 122u * 4096);
  EXPECT_TRUE(t.rows[1].held);
  EXPECT_EQ(t.rows[1].worker_id, 1u);
  EXPECT_EQ(t.rows[1].end, 1000000u);
  EXPECT_EQ(t.rows[1].handed_out_at, kNow);
}

TEST(SegmentTable, SplitPointRules) {
  struct Case {
    std::uint64_t reserved, end, min_split;
    std::optional<std::uint64_t> split;
  };
  const Case cases[] = {
      {5000, 140000, 65536, 72500},      // rounding would leave less than min_split
      {0, 131071, 65536, std::nullopt},  // half 65535 is below min_split
      {0, 131072, 65536, 65536},
      {0, 8192 * 2, 4096, 8192},         // already aligned stays
      {0, 3, 1, 1},                      // min_split 1 splits tiny ranges
  };
  for (const Case& c : cases) {
    SegmentTable t = table_of({row(0, c.reserved, c.end)}, c.end, c.min_split);
    t.rows[0].held = true;
    t.rows[0].worker_id = 9;
    auto got = acquire_segment(t, 1, kNow);
    if (!c.split) {
      EXPECT_FALSE(got) << c.end;
      EXPECT_EQ(t.rows.size(), 1u);
      continue;
    }
    ASSERT_TRUE(got) << c.end;
    EXPECT_EQ(got->position, *c.split);
    EXPECT_EQ(t.rows[0].end, *c.split);
    EXPECT_GE(t.rows[0].end - t.rows[0].reserved, c.min_split);
    EXPECT_GE(t.rows[1].end - t.rows[1].start, c.min_split);
  }
}

TEST(SegmentTable, EqualOpenRangesSplitTheEarlierRowAndReleasedRowsComeBackFirst) {
  SegmentTable t = table_of({row(0, 0, 200000), row(200000, 200000, 400000)}, 400000);
  for (auto& r : t.rows) r.held = true, r.worker_id = 7;
  t.rows[1].worker_id = 8;
  auto got = acquire_segment(t, 1, kNow);
  ASSERT_TRUE(got);
  EXPECT_LT(got->position, 200000u);

  // A worker acquiring again first loses its own row (reservation dropped),
  // then gets it back as the first free row.
  SegmentTable u = table_of({row(0, 100, 1000)}, 1000);
  u.rows[0].held = true;
  u.rows[0].worker_id = 3;
  u.rows[0].reserved = 600;
  u.rows[0].receiving = true;
  auto again = acquire_segment(u, 3, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (AcquiredSegment{100, 1000, 100}));
  EXPECT_EQ(u.rows[0].reserved, 100u);
  EXPECT_FALSE(u.rows[0].receiving);
}

TEST(SegmentTable, EmptyTableAndExhaustedTableGiveNothing) {
  SegmentTable empty = table_of({}, 0);
  EXPECT_FALSE(acquire_segment(empty, 0, kNow));
  SegmentTable t = table_of({row(0, 0, 100000)}, 100000);
  ASSERT_TRUE(acquire_segment(t, 0, kNow));
  EXPECT_FALSE(acquire_segment(t, 1, kNow));  // half 50000 < 65536
}

TEST(SegmentTable, ReserveAndCommitFollowTheRowAndCountOnlyWhatWasCommitted) {
  SegmentTable t = table_of({row(0, 0, 10000)}, 10000);
  ASSERT_TRUE(acquire_segment(t, 0, kNow));
  EXPECT_EQ(reserve_range(t, 0, 0, 4096), 4096u);
  EXPECT_TRUE(t.rows[0].receiving);
  EXPECT_FALSE(reserve_range(t, 0, 0, 10));   // not at the reserved offset: lost
  EXPECT_FALSE(reserve_range(t, 5, 4096, 10));  // not the holder
  CommitResult c = commit_range(t, 0, 0, std::string(4096, 'x'));
  EXPECT_FALSE(c.complete);
  EXPECT_EQ(c.committed, 4096u);
  EXPECT_EQ(c.added, 4096u);
  EXPECT_EQ(saved_segments(t), (std::vector<SavedSegment>{{0, 4096, 10000, extend_row_digest(0, std::string(4096, 'x'))}}));

  // Reserved but uncommitted bytes are never saved.
  EXPECT_EQ(reserve_range(t, 0, 4096, 4096), 4096u);
  EXPECT_EQ(saved_segments(t)[0].cursor, 4096u);

  // A split lowered the end while the bytes were in flight: the commit stops at
  // the reservation, and the end of the row completes and lets it go.
  t.rows[0].end = 6000;
  t.rows[0].reserved = 6000;
  c = commit_range(t, 0, 4096, std::string(4096, 'x'));
  EXPECT_TRUE(c.complete);
  EXPECT_EQ(c.committed, 6000u);
  EXPECT_EQ(c.added, 6000u - 4096);
  EXPECT_FALSE(t.rows[0].held);
  EXPECT_EQ(reserve_range(t, 0, 6000, 1), std::nullopt);
  EXPECT_EQ(commit_range(t, 0, 6000, std::string(1, 'x')).added, 0u);
}

TEST(SegmentTable, ReservationStopsAtTheEnd) {
  SegmentTable t = table_of({row(0, 0, 100)}, 100);
  ASSERT_TRUE(acquire_segment(t, 0, kNow));
  EXPECT_EQ(reserve_range(t, 0, 0, 4096), 100u);
  EXPECT_EQ(reserve_range(t, 0, 100, 4096), 0u);
}

// A replacement asked for worker 1's row at some position; the row passes to
// it only while worker 1 still holds that row short of its end, and then
// without worker 1's reservation.
TEST(SegmentTable, HandOverOnlyTheRowAskedFor) {
  const struct {
    const char* name;
    std::uint64_t position;  // where the replacement asked from
    std::uint64_t committed;  // worker 1's row when the head came
    std::optional<std::uint64_t> taken_at;
  } cases[] = {
      {"bytes committed since the request", 1500, 1800, 1800},
      {"nothing committed since", 1500, 1500, 1500},
      {"a position before the row", 900, 1800, std::nullopt},
      {"a position past what is committed", 1900, 1800, std::nullopt},
      {"the row complete", 1500, 3000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTable t = table_of({row(0, 500, 1000), row(1000, c.committed, 3000)}, 3000);
    for (std::uint32_t id : {0u, 1u}) {
      t.rows[id].held = true;
      t.rows[id].worker_id = id;
    }
    t.rows[1].reserved = std::min<std::uint64_t>(c.committed + 100, 3000);
    EXPECT_EQ(hand_over_segment(t, 1, 7, c.position), c.taken_at);
    const Segment& r = t.rows[1];
    if (c.taken_at) {
      EXPECT_EQ(r.worker_id, 7u);
      EXPECT_TRUE(r.held);
      EXPECT_EQ(r.reserved, r.committed);
      EXPECT_EQ(find_held_row(t, 1), nullptr);
    } else {
      EXPECT_EQ(r.worker_id, 1u);
    }
    EXPECT_EQ(t.rows[0].worker_id, 0u);
  }
}

// A worker's row grows over the free rows after it that hold no byte, up to
// the first one held or holding bytes; what it grew over is split again
// as usual.
TEST(SegmentTable, ARowGrowsOverTheFreeRowsAfterIt) {
  struct Case {
    const char* name;
    std::vector<Segment> rows;  // row 1 is the worker's
    std::uint64_t end;          // its end afterwards
    std::size_t rows_left;
  };
  Segment other = row(300, 300, 400);
  other.held = true;
  other.worker_id = 7;
  const Case cases[] = {
      {"to the file's end", {row(0, 100, 100), row(100, 100, 200), row(200, 200, 300), row(300, 300, 400)}, 400, 2},
      {"up to a held row", {row(0, 100, 100), row(100, 100, 200), row(200, 200, 300), other}, 300, 3},
      {"up to a row with bytes", {row(0, 100, 100), row(100, 100, 200), row(200, 250, 300), row(300, 300, 400)},
       200, 4},
      {"nothing after it", {row(0, 100, 100), row(100, 100, 200)}, 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTable t = table_of(c.rows, c.rows.back().end, 50);
    t.rows[1].held = true;
    t.rows[1].worker_id = 1;
    EXPECT_EQ(extend_over_free_rows(t, 1), c.end);
    EXPECT_EQ(t.rows.size(), c.rows_left);
    EXPECT_EQ(t.rows[1].start, 100u);
    EXPECT_EQ(t.rows[1].end, c.end);
    EXPECT_EQ(t.rows.back().end, c.rows.back().end);
  }
  SegmentTable t = table_of({row(0, 0, 100), row(100, 100, 200)}, 200);
  EXPECT_EQ(extend_over_free_rows(t, 1), std::nullopt);
  EXPECT_EQ(t.rows.size(), 2u);
  // Grown to the end, the row is split again for the next worker.
  SegmentTable grown = table_of({row(0, 0, 100000), row(100000, 100000, 200000)}, 200000, 1000);
  ASSERT_TRUE(acquire_segment(grown, 1, kNow));
  ASSERT_EQ(extend_over_free_rows(grown, 1), 200000u);
  const auto split = acquire_segment(grown, 2, kNow);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->position, 24u * 4096);
  EXPECT_EQ(split->end, 200000u);
}

TEST(SegmentTable, SingleStreamFallback) {
  SegmentTable t = table_of({row(0, 0, 1 << 20)}, 1 << 20);
  ASSERT_TRUE(acquire_segment(t, 0, kNow));
  ASSERT_TRUE(acquire_segment(t, 1, kNow));
  EXPECT_FALSE(fall_back_to_single_stream(t, 1));  // not the first row's holder
  t.rows[1].committed = t.rows[1].reserved = t.rows[1].start + 1;
  EXPECT_FALSE(fall_back_to_single_stream(t, 0));  // a later row holds bytes
  t.rows[1].committed = t.rows[1].reserved = t.rows[1].start;
  ASSERT_TRUE(fall_back_to_single_stream(t, 0));
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0].end, 1u << 20);
  EXPECT_TRUE(t.rows[0].held);
  EXPECT_EQ(t.rows[0].worker_id, 0u);
  EXPECT_EQ(t.min_split, kUnknownTotal);
  EXPECT_EQ(t.stream, entered(OneStream::RangesIgnored));
  EXPECT_FALSE(acquire_segment(t, 1, kNow));  // nothing is split any more
  SegmentTable empty = table_of({}, 0);
  EXPECT_FALSE(fall_back_to_single_stream(empty, 0));
}

// Ranges stopped paying: one row of the whole file held by the worker, its
// committed bytes the file's first ones up to the first missing byte (bytes
// committed past a gap come again); once only, and only for a row's holder.
TEST(SegmentTable, PlainStreamFallbackKeepsTheBytesUpToTheFirstGap) {
  SegmentTable t = table_of({row(0, 100, 100), row(100, 150, 200), row(200, 250, 300)}, 300);
  t.rows[2].held = true;
  t.rows[2].worker_id = 7;
  EXPECT_FALSE(fall_back_to_plain_stream(t, 3, kNow));  // holds no row
  EXPECT_EQ(fall_back_to_plain_stream(t, 7, kNow), 150u);
  ASSERT_EQ(t.rows.size(), 1u);
  const Segment& only = t.rows[0];
  EXPECT_EQ(only.start, 0u);
  EXPECT_EQ(only.committed, 150u);
  EXPECT_EQ(only.reserved, 150u);
  EXPECT_EQ(only.end, 300u);
  EXPECT_TRUE(only.held);
  EXPECT_EQ(only.worker_id, 7u);
  EXPECT_EQ(committed_in(t), 150u);
  EXPECT_EQ(t.stream, entered(OneStream::RangesDoNotPay));
  EXPECT_FALSE(acquire_segment(t, 1, kNow));  // nothing is split any more
  EXPECT_FALSE(fall_back_to_plain_stream(t, 7, kNow));  // once
}

// Every row's digest is that of the file's bytes from its start to its
// committed offset, through commits, a split of a row being written, and the
// turn to one plain stream, whose one row holds the digest of the first bytes
// up to the first one missing.
TEST(SegmentTable, EveryRowsDigestIsThatOfItsCommittedBytes) {
  std::string file(400000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 31 + i / 977);
  auto digest_of = [&](std::uint64_t from, std::uint64_t to) {
    return extend_row_digest(kEmptyRowDigest, std::string_view(file).substr(from, to - from));
  };
  auto commit = [&](SegmentTable& t, std::uint32_t worker, std::uint64_t n) {
    const Segment* held = find_held_row(t, worker);
    ASSERT_NE(held, nullptr);
    const std::uint64_t at = held->committed;
    ASSERT_EQ(reserve_range(t, worker, at, n), n);
    commit_range(t, worker, at, std::string_view(file).substr(at, n));
  };
  auto expect_true_digests = [&](const SegmentTable& t) {
    for (const Segment& r : t.rows) EXPECT_EQ(r.digest, digest_of(r.start, r.committed)) << r.start;
  };
  SegmentTable t = table_of({row(0, 0, file.size())}, file.size());
  ASSERT_TRUE(acquire_segment(t, 0, kNow));
  commit(t, 0, 1000);
  commit(t, 0, 2500);
  ASSERT_TRUE(acquire_segment(t, 1, kNow));  // splits row 0 while it is written
  ASSERT_EQ(t.rows.size(), 2u);
  commit(t, 1, 777);
  commit(t, 0, 10);
  expect_true_digests(t);
  EXPECT_EQ(saved_segments(t)[1].digest, digest_of(t.rows[1].start, t.rows[1].start + 777));

  // The first row done, the second part way: the plain stream starts after it.
  commit(t, 0, t.rows[0].end - t.rows[0].committed);
  const std::uint64_t missing = t.rows[1].committed;
  EXPECT_EQ(fall_back_to_plain_stream(t, 1, kNow), missing);
  expect_true_digests(t);
  commit(t, 1, 5000);
  expect_true_digests(t);
}

// Another version of the file: whatever the rows held, one row of the new
// size, held by the worker that saw the change, with nothing committed; the
// worker that held bytes elsewhere has lost its row.
TEST(SegmentTable, StartingOverForANewVersion) {
  SegmentTable t = table_of({row(0, 1, 1000000)}, 1000000);
  ASSERT_TRUE(acquire_segment(t, 0, kNow));
  ASSERT_TRUE(acquire_segment(t, 1, kNow));
  ASSERT_EQ(reserve_range(t, 1, t.rows[1].start, 100), 100u);
  commit_range(t, 1, t.rows[1].start, std::string(100, 'x'));
  restart_as_one_stream(t, 1, 1200000, kNow);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0].start, 0u);
  EXPECT_EQ(t.rows[0].committed, 0u);
  EXPECT_EQ(t.rows[0].reserved, 0u);
  EXPECT_EQ(t.rows[0].end, 1200000u);
  EXPECT_TRUE(t.rows[0].held);
  EXPECT_EQ(t.rows[0].worker_id, 1u);
  EXPECT_EQ(t.total_size, 1200000u);
  EXPECT_EQ(t.generation, 1u);
  EXPECT_EQ(committed_in(t), 0u);
  EXPECT_FALSE(reserve_range(t, 0, 1, 10));   // worker 0's row is gone
  EXPECT_FALSE(acquire_segment(t, 2, kNow));  // nothing is split any more
  restart_as_one_stream(t, 0, 0, kNow);        // an empty new version has no row
  EXPECT_TRUE(t.rows.empty());
  EXPECT_TRUE(all_rows_complete(t));
}

// A transfer turns into one stream once and keeps why: a new version met by
// one that streams already (from set-up on, with no length to trust, or
// after a fall back) leaves its reason as it was.
TEST(SegmentTable, OneStreamKeepsItsFirstReason) {
  const struct {
    const char* name;
    OneStream before;
    OneStream after;
  } cases[] = {
      {"over ranges", OneStream::No, OneStream::NewVersion},
      {"one stream from set-up on", OneStream::NoRanges, OneStream::NoRanges},
      {"ranges ignored", OneStream::RangesIgnored, OneStream::RangesIgnored},
      {"ranges stopped paying", OneStream::RangesDoNotPay, OneStream::RangesDoNotPay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTable t = table_of({row(0, 0, 1000)}, 1000);
    t.stream.enter(c.before);
    ASSERT_TRUE(acquire_segment(t, 0, kNow));
    restart_as_one_stream(t, 0, 2000, kNow);
    EXPECT_EQ(t.stream, entered(c.after));
    EXPECT_TRUE(t.stream.one());
    EXPECT_EQ(t.stream.from_start(), c.after == OneStream::NoRanges);
  }
  SegmentTable ranged = table_of({row(0, 0, 1000)}, 1000);
  ASSERT_TRUE(acquire_segment(ranged, 0, kNow));
  ASSERT_TRUE(fall_back_to_single_stream(ranged, 0));
  EXPECT_FALSE(fall_back_to_plain_stream(ranged, 0, kNow));  // one already
  EXPECT_EQ(ranged.stream, entered(OneStream::RangesIgnored));
}

TEST(SegmentTable, Summaries) {
  SegmentTable t = table_of({row(0, 10, 100), row(100, 150, 200)}, 200);
  EXPECT_EQ(committed_in(t), 60u);
  EXPECT_FALSE(all_rows_complete(t));
  t.rows[0].committed = t.rows[0].reserved = 100;
  t.rows[1].committed = t.rows[1].reserved = 200;
  EXPECT_TRUE(all_rows_complete(t));
  EXPECT_TRUE(all_rows_complete(table_of({}, 0)));
}

}  // namespace
}  // namespace korvel
