/*
 * Shares the byte range of one file out among workers as a list of rows in file order, each held
 * by one worker or free. A worker acquires a row, reserves the next bytes of it, then commits what
 * arrived; committed never passes reserved, nor reserved the row's end. Committing the last byte
 * frees the row, and the worker has to acquire again. Other calls pass a row to another worker,
 * stretch it over free neighbours, or replace the whole list by one row.
 */
#include "engine/segment_table.h"

#include <algorithm>

#include "engine/row_digest.h"

namespace korvel {

namespace {

// Bytes reserved but not committed become open again, so the next holder starts at the committed
// offset. The digest stays, as it covers exactly the committed bytes.
void let_go(Segment& row) {
  row.held = false;
  row.reserved = row.committed;
  row.receiving = false;
}

std::optional<AcquiredSegment> hand_out_free_row(SegmentTable& table, std::uint32_t worker_id,
                                                 SteadyTime now) {
  for (Segment& row : table.rows) {
    // A finished row is not held either; the second test keeps it from being handed out again.
    if (row.held || row.reserved >= row.end) continue;
    row.held = true;
    row.worker_id = worker_id;
    row.handed_out_at = now;
    row.receiving = false;
    row.reserved = row.committed;
    return AcquiredSegment{row.committed, row.end, row.committed - row.start};
  }
  return std::nullopt;
}

// The split point of an open range [reserved, end): the middle, lowered to a
// multiple of 4096 unless that would leave less than min_split below it.
std::uint64_t split_point(std::uint64_t reserved, std::uint64_t half, std::uint64_t min_split) {
  const std::uint64_t mid = reserved + half;
  const std::uint64_t aligned = mid - mid % kSplitAlign;
  // With reserved 1000, half 10000 and min_split 4096, mid is 11000 and aligned 8192, which leaves
  // 7192 and is used; with min_split 8000 the split stays at 11000. The first test keeps the
  // unsigned subtraction from wrapping when aligned falls below reserved.
  const bool aligned_ok = aligned >= reserved && aligned - reserved >= min_split;
  return aligned_ok ? aligned : mid;
}

std::optional<AcquiredSegment> split_largest(SegmentTable& table, std::uint32_t worker_id,
                                             SteadyTime now, const SplitPays& pays) {
  std::size_t best = 0;
  std::uint64_t best_open = 0;
  bool found = false;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const Segment& row = table.rows[i];
    const std::uint64_t open = row.end - row.reserved;
    // A tie goes to the earlier row, and pays is asked only about a row with more open bytes than
    // the best one so far.
    if ((!found || open > best_open) && (!pays || pays(row))) {
      best = i;
      best_open = open;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  const std::uint64_t half = best_open / 2;
  // The upper part gets at least half of the open bytes, and lowering the split point only adds to
  // it, so this one test covers both sides.
  if (half == 0 || half < table.min_split) return std::nullopt;
  Segment& row = table.rows[best];
  const std::uint64_t split = split_point(row.reserved, half, table.min_split);
  const std::uint64_t old_end = row.end;
  // The holder keeps its row and finds the nearer end at its next reserve_range.
  row.end = split;
  Segment fresh;
  fresh.held = true;
  fresh.worker_id = worker_id;
  fresh.handed_out_at = now;
  fresh.start = fresh.committed = fresh.reserved = split;
  fresh.end = old_end;
  // Placed right after the row it was cut from, to keep file order. The insertion can move the
  // rows, so the reference to the shortened one must not be used afterwards.
  table.rows.insert(table.rows.begin() + static_cast<std::ptrdiff_t>(best) + 1, fresh);
  return AcquiredSegment{split, old_end, 0};
}

}  // namespace

Segment* find_held_row(SegmentTable& table, std::uint32_t worker_id) {
  for (Segment& row : table.rows) {
    if (row.held && row.worker_id == worker_id) return &row;
  }
  return nullptr;
}

const Segment* find_held_row(const SegmentTable& table, std::uint32_t worker_id) {
  return find_held_row(const_cast<SegmentTable&>(table), worker_id);
}

void release_segment(SegmentTable& table, std::uint32_t worker_id) {
  if (Segment* row = find_held_row(table, worker_id)) let_go(*row);
}

std::optional<std::uint64_t> hand_over_segment(SegmentTable& table, std::uint32_t from,
                                               std::uint32_t to, std::uint64_t position) {
  Segment* row = find_held_row(table, from);
  // The new worker's bytes may begin before the committed offset, but not after it, which would
  // leave a gap. It has to reserve from the offset returned, not from its own position.
  if (row == nullptr || row->complete() || position < row->start || position > row->committed) {
    return std::nullopt;
  }
  let_go(*row);
  row->held = true;
  row->worker_id = to;
  return row->committed;
}

std::optional<std::uint64_t> extend_over_free_rows(SegmentTable& table, std::uint32_t worker_id) {
  const auto held = std::find_if(table.rows.begin(), table.rows.end(),
                                 [&](const Segment& r) { return r.held && r.worker_id == worker_id; });
  if (held == table.rows.end()) return std::nullopt;
  auto next = held + 1;
  // Only untouched rows are absorbed: they have no committed bytes whose digest would have to be
  // joined.
  while (next != table.rows.end() && !next->held && next->start == held->end && next->committed == next->start) {
    held->end = next->end;
    ++next;
  }
  table.rows.erase(held + 1, next);
  return held->end;
}

std::optional<AcquiredSegment> acquire_segment(SegmentTable& table, std::uint32_t worker_id,
                                               SteadyTime now, const SplitPays& pays) {
  if (table.rows.empty()) return std::nullopt;
  // Freed first, so an unfinished row can come straight back to the same worker, and
  // find_held_row, which returns the first match, does not find the old one.
  release_segment(table, worker_id);
  if (auto free = hand_out_free_row(table, worker_id, now)) return free;
  return split_largest(table, worker_id, now, pays);
}

bool fall_back_to_single_stream(SegmentTable& table, std::uint32_t worker_id) {
  if (table.rows.empty()) return false;
  const Segment& first = table.rows.front();
  if (!first.held || first.worker_id != worker_id) return false;
  for (std::size_t i = 1; i < table.rows.size(); ++i) {
    if (table.rows[i].committed > table.rows[i].start) return false;
  }
  // A copy, because assign below destroys the row that the reference points to. Its committed
  // bytes and digest carry over.
  Segment only = first;
  only.end = table.total_size;
  table.rows.assign(1, only);
  table.min_split = kUnknownTotal;
  table.stream.enter(OneStream::RangesIgnored);
  return true;
}

std::optional<std::uint64_t> fall_back_to_plain_stream(SegmentTable& table, std::uint32_t worker_id,
                                                       SteadyTime now) {
  if (table.rows.empty() || table.total_size == kUnknownTotal || table.stream.one() ||
      find_held_row(table, worker_id) == nullptr) {
    return std::nullopt;
  }
  std::uint64_t missing = 0;
  std::uint32_t digest = kEmptyRowDigest;
  // Finds how far the file is committed without a gap. With rows 0 to 100 complete, 100 to 200
  // committed up to 150 and 200 to 300 complete, missing is 150, and the last row's bytes are
  // fetched again.
  for (const Segment& row : table.rows) {
    if (row.start != missing) break;
    missing = row.committed;
    digest = join_row_digests(digest, row.digest, row.committed - row.start);
    if (!row.complete()) break;
  }
  Segment only;
  only.digest = digest;
  only.held = true;
  only.worker_id = worker_id;
  only.handed_out_at = now;
  only.committed = only.reserved = missing;
  only.end = table.total_size;
  table.rows.assign(1, only);
  table.min_split = kUnknownTotal;
  table.stream.enter(OneStream::RangesDoNotPay);
  return missing;
}

void restart_as_one_stream(SegmentTable& table, std::uint32_t worker_id, std::uint64_t size,
                           SteadyTime now) {
  table.rows.clear();
  // An empty file gets no row at all; all_rows_complete is true of an empty table.
  if (size != 0) {
    Segment only;
    only.held = true;
    only.worker_id = worker_id;
    only.handed_out_at = now;
    only.end = size;
    table.rows.push_back(only);
  }
  table.total_size = size;
  table.min_split = kUnknownTotal;
  table.stream.enter(OneStream::NewVersion);
  ++table.generation;
}

std::optional<std::uint64_t> reserve_range(SegmentTable& table, std::uint32_t worker_id,
                                           std::uint64_t position, std::uint64_t wanted) {
  Segment* row = find_held_row(table, worker_id);
  if (row == nullptr || row->reserved != position) return std::nullopt;
  // Zero means the row's end is reached, while nullopt means that the worker holds no row or is
  // not at its reserved offset.
  const std::uint64_t k = std::min(wanted, row->end - row->reserved);
  row->reserved += k;
  if (k > 0) row->receiving = true;
  return k;
}

CommitResult commit_range(SegmentTable& table, std::uint32_t worker_id, std::uint64_t position,
                          std::string_view bytes) {
  Segment* row = find_held_row(table, worker_id);
  // Only bytes that continue the row's committed ones are its bytes.
  if (row == nullptr || position > row->committed) return {};
  const std::uint64_t before = row->committed;
  const std::uint64_t wanted = position + bytes.size();
  // With committed 120, reserved 140 and 50 bytes at position 100, wanted is 150 and the result
  // 140: the first 20 bytes are skipped as already committed, the next 20 enter the digest and the
  // last 10 are dropped.
  const std::uint64_t now_committed = std::clamp(wanted, row->committed, row->reserved);
  if (now_committed > before) {
    row->digest = extend_row_digest(
        row->digest, bytes.substr(static_cast<std::size_t>(before - position),
                                  static_cast<std::size_t>(now_committed - before)));
  }
  row->committed = now_committed;
  CommitResult result{false, now_committed, now_committed - before};
  if (now_committed == row->end) {
    row->held = false;
    row->receiving = false;
    result.complete = true;
  }
  return result;
}

bool all_rows_complete(const SegmentTable& table) {
  return std::all_of(table.rows.begin(), table.rows.end(),
                     [](const Segment& row) { return row.complete(); });
}

std::uint64_t committed_in(const SegmentTable& table) {
  std::uint64_t sum = 0;
  for (const Segment& row : table.rows) sum += row.committed - row.start;
  return sum;
}

std::uint64_t held_rows(const SegmentTable& table) {
  return static_cast<std::uint64_t>(
      std::count_if(table.rows.begin(), table.rows.end(), [](const Segment& r) { return r.held; }));
}

// Reserved bytes are left out, so a later run continues from what was committed.
std::vector<SavedSegment> saved_segments(const SegmentTable& table) {
  std::vector<SavedSegment> out;
  out.reserve(table.rows.size());
  for (const Segment& row : table.rows) out.push_back({row.start, row.committed, row.end, row.digest});
  return out;
}

}  // namespace korvel
