#include "engine/saved_rows.h"

#include <algorithm>
#include <cstdint>

#include "engine/row_digest.h"

namespace korvel {

namespace {

bool complete(const SavedSegment& s) { return s.cursor == s.end; }

// Whether `next` joins the row before it with nothing lost and nothing
// changed for a request: two complete rows, or a row still wanting bytes and
// an untouched one after it.
bool joins_freely(const SavedSegment& before, const SavedSegment& next) {
  return complete(before) ? complete(next) : next.cursor == next.start;
}

// Joins `next` onto `row`: the joined row's cursor is the end of what is
// committed from its start on, its digest that of the bytes up to there.
void join(SavedSegment& row, const SavedSegment& next) {
  if (complete(row)) {
    row.cursor = next.cursor;
    row.digest = join_row_digests(row.digest, next.digest, next.cursor - next.start);
  }
  row.end = next.end;
}

}  // namespace

std::vector<SavedSegment> join_saved_rows(const std::vector<SavedSegment>& saved, std::size_t max_rows) {
  std::vector<SavedSegment> rows;
  for (const SavedSegment& s : saved) {
    if (!rows.empty() && joins_freely(rows.back(), s)) {
      join(rows.back(), s);
    } else {
      rows.push_back(s);
    }
  }
  max_rows = std::max<std::size_t>(max_rows, 1);
  if (rows.size() <= max_rows) return rows;
  // Runs of `group` neighbours become one row each.
  const std::size_t group = (rows.size() + max_rows - 1) / max_rows;
  std::vector<SavedSegment> bounded;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % group == 0) {
      bounded.push_back(rows[i]);
    } else {
      join(bounded.back(), rows[i]);
    }
  }
  return bounded;
}

}  // namespace korvel
