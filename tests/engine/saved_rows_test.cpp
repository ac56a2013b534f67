#include "engine/saved_rows.h"

#include "engine/row_digest.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using Rows = std::vector<SavedSegment>;

bool same(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].cursor != b[i].cursor || a[i].end != b[i].end) return false;
  }
  return true;
}

// Neighbours join where nothing is lost and no request changes: complete
// rows join, an unfinished row takes an untouched one in; an unfinished row
// before one holding bytes, and a complete row before one wanting bytes (whose
// request would then carry If-Range), stay apart.
TEST(SavedRows, JoinsNeighboursWithoutLosingBytes) {
  struct Case {
    const char* name;
    Rows saved;
    Rows joined;
  };
  const Case cases[] = {
      {"complete rows", {{0, 10, 10}, {10, 20, 20}}, {{0, 20, 20}}},
      {"complete, then unfinished", {{0, 10, 10}, {10, 15, 20}}, {{0, 10, 10}, {10, 15, 20}}},
      {"complete, then untouched", {{0, 10, 10}, {10, 10, 20}}, {{0, 10, 10}, {10, 10, 20}}},
      {"unfinished, then untouched", {{0, 5, 10}, {10, 10, 20}, {20, 20, 30}}, {{0, 5, 30}}},
      {"unfinished, then one holding bytes", {{0, 5, 10}, {10, 15, 20}}, {{0, 5, 10}, {10, 15, 20}}},
      {"unfinished, then complete", {{0, 5, 10}, {10, 20, 20}}, {{0, 5, 10}, {10, 20, 20}}},
      {"a killed run's two rows", {{0, 75000, 150000}, {150000, 150000, 300000}}, {{0, 75000, 300000}}},
      {"one row", {{0, 0, 10}}, {{0, 0, 10}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(join_saved_rows(c.saved), c.joined));
  }
}

// A joined row's digest is that of its bytes from its start to its cursor:
// the digests of the complete rows it took in, then the next row's.
TEST(SavedRows, AJoinedRowKeepsTheDigestOfItsBytes) {
  const std::string file = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto seg = [&](std::uint64_t start, std::uint64_t cursor, std::uint64_t end) {
    return SavedSegment{start, cursor, end,
                        extend_row_digest(kEmptyRowDigest, std::string_view(file).substr(start, cursor - start))};
  };
  const Rows cases[] = {
      {seg(0, 10, 10), seg(10, 20, 20), seg(20, 30, 30)},
      {seg(0, 10, 10), seg(10, 20, 20), seg(20, 25, 30)},
      {seg(0, 5, 10), seg(10, 10, 20), seg(20, 20, 36)},
  };
  for (const Rows& saved : cases) {
    for (const std::size_t bound : {std::size_t{256}, std::size_t{1}}) {
      for (const SavedSegment& r : join_saved_rows(saved, bound)) EXPECT_EQ(r, seg(r.start, r.cursor, r.end));
    }
  }
}

// A state of thousands of rows, each half done, comes down to the bound by
// joining runs of neighbours; the rows still tile the file and no row claims
// a byte that was not committed.
TEST(SavedRows, ManyUnfinishedRowsAreBounded) {
  Rows saved;
  for (std::uint64_t i = 0; i < 10000; ++i) saved.push_back({i * 300, i * 300 + 150 + (i % 7), i * 300 + 300});
  const Rows rows = join_saved_rows(saved, 256);
  ASSERT_FALSE(rows.empty());
  EXPECT_LE(rows.size(), 256u);
  EXPECT_GE(rows.size(), 128u);  // not everything in one row: only what the bound asks
  std::uint64_t at = 0;
  for (const SavedSegment& r : rows) {
    EXPECT_EQ(r.start, at);
    EXPECT_LE(r.cursor, r.end);
    // A row's committed part is a saved row's committed part from the same start.
    const SavedSegment& first = saved[r.start / 300];
    EXPECT_EQ(r.cursor, first.cursor);
    at = r.end;
  }
  EXPECT_EQ(at, 3000000u);
  // A state under the bound keeps its rows.
  const Rows few(saved.begin(), saved.begin() + 5);
  EXPECT_TRUE(same(join_saved_rows(few, 256), few));
}

}  // namespace
}  // namespace korvel
