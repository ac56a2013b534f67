// The segment table of one transfer: the file's byte ranges (rows) with their
// holders and progress, and the operations that hand rows to connection
// workers, split the largest open range, turn a transfer into one stream
// (whose mode, and why, the table keeps: stream_mode.h), and reserve and
// commit the bytes a worker writes.
//
// The table belongs to the transfer's executor thread (see SharedTransfer):
// no operation takes a lock, none of them waits.
//
// Error conventions: nothing here fails; "nothing to hand out" and "the row is
// gone" are ordinary results (nullopt).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/resume_state.h"
#include "engine/stream_mode.h"

namespace korvel {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::uint64_t kUnknownTotal = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kSplitAlign = 4096;

// One row. Invariant: start <= committed <= reserved <= end. Bytes
// [start, committed) are on disk and counted, and `digest` is theirs
// (engine/row_digest.h); [committed, reserved) are being written by the
// holder. A row is complete when committed == end.
struct Segment {
  bool held = false;
  std::uint32_t worker_id = 0;                 // meaningful while held
  std::optional<SteadyTime> handed_out_at;
  std::uint64_t start = 0;
  std::uint64_t committed = 0;
  std::uint64_t reserved = 0;
  std::uint64_t end = 0;                       // exclusive
  bool receiving = false;                      // the holder has reserved bytes
  std::uint32_t digest = 0;                    // of [start, committed)

  bool complete() const { return committed == end; }
  bool operator==(const Segment&) const = default;
};

struct SegmentTable {
  std::vector<Segment> rows;                   // in file order
  std::uint64_t total_size = 0;                // kUnknownTotal for one stream of unknown size
  std::uint64_t min_split = 65536;             // smallest half that may be split off
  StreamMode stream;                           // over ranges, or one stream and why
  // Raised when the file changed on the server and the transfer started over
  // as one stream of the new version: answers to requests sent before that
  // belong to the old version.
  std::uint32_t generation = 0;
};

// What a worker is handed: where it begins, the row's end at hand-out, and the
// bytes the row already held (0 for a fresh split).
struct AcquiredSegment {
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  std::uint64_t resumed_bytes = 0;
  bool operator==(const AcquiredSegment&) const = default;
};

// What a commit did.
struct CommitResult {
  bool complete = false;        // the row reached its end (and was let go)
  std::uint64_t committed = 0;  // the row's committed offset afterwards
  std::uint64_t added = 0;      // bytes this call really committed
};

// Whether a row may be split now (a split asks for bytes its holder has
// asked for already); none: every row may.
using SplitPays = std::function<bool(const Segment&)>;

// Releases the row held by `worker_id` (if any), then hands out the first free
// row with bytes left, or splits the largest open range among the rows
// `pays` allows in two. nullopt when the table is empty or the largest half
// is below min_split.
std::optional<AcquiredSegment> acquire_segment(SegmentTable& table, std::uint32_t worker_id,
                                               SteadyTime now, const SplitPays& pays = {});

// The first row held by `worker_id` loses its holder and its reservation.
void release_segment(SegmentTable& table, std::uint32_t worker_id);

// The row held by `worker_id` grows over the free rows right after it that
// hold no byte, so that one request asks for the whole span; returns its end
// afterwards, or nullopt when `worker_id` holds no row. A later split cuts
// the span again.
std::optional<std::uint64_t> extend_over_free_rows(SegmentTable& table, std::uint32_t worker_id);

// The first row held by `from` passes to `to` without its reservation when
// it still wants bytes and `position` lies between its start and its
// committed offset (it is the row `to` asked for at `position`); returns the
// row's committed offset, or nullopt when `from` holds no such row.
std::optional<std::uint64_t> hand_over_segment(SegmentTable& table, std::uint32_t from,
                                               std::uint32_t to, std::uint64_t position);

// The server answered a range with the whole file: replaces the table by one
// row [first.start, total_size) kept by `worker_id`, forbids further splits
// and turns the stream mode to one stream. Refused (false, unchanged) when the table is
// empty, its first row is not held by `worker_id`, or a later row holds bytes.
bool fall_back_to_single_stream(SegmentTable& table, std::uint32_t worker_id);

// Ranges stopped paying: the rest of the file comes as one plain stream.
// Replaces the table by one row [0, total_size) held by `worker_id` whose
// committed bytes are the file's first bytes up to the first one missing
// (bytes committed past it are fetched again), forbids further splits, and
// returns that first missing byte. nullopt (unchanged) when the table is
// empty, of unknown size or falls back already, or `worker_id` holds no row.
std::optional<std::uint64_t> fall_back_to_plain_stream(SegmentTable& table, std::uint32_t worker_id,
                                                       SteadyTime now);

// The file changed on the server: every row and every committed byte belong to
// the old version. Replaces the table by one row [0, size) held by
// `worker_id` with nothing committed (none for 0 bytes), forbids further
// splits, turns the stream mode to one stream (a transfer that is one
// already keeps its reason) and raises the generation.
void restart_as_one_stream(SegmentTable& table, std::uint32_t worker_id, std::uint64_t size,
                           SteadyTime now);

// Reserves up to `wanted` bytes at `position` in the worker's row. nullopt:
// the row is gone or no longer at that position (the worker has lost it).
// The count may be 0 when the row's end has been reached.
std::optional<std::uint64_t> reserve_range(SegmentTable& table, std::uint32_t worker_id,
                                           std::uint64_t position, std::uint64_t wanted);

// Commits `bytes`, written at `position`, clamped to the reservation; the
// row's digest takes the bytes committed. A commit that reaches the row's end
// lets the row go.
CommitResult commit_range(SegmentTable& table, std::uint32_t worker_id, std::uint64_t position,
                          std::string_view bytes);

// The first row held by `worker_id`, or nullptr.
Segment* find_held_row(SegmentTable& table, std::uint32_t worker_id);
const Segment* find_held_row(const SegmentTable& table, std::uint32_t worker_id);

// Whether every row is complete (true for an empty table).
bool all_rows_complete(const SegmentTable& table);
// Sum over the rows of committed - start.
std::uint64_t committed_in(const SegmentTable& table);
// Number of rows a worker holds.
std::uint64_t held_rows(const SegmentTable& table);
// {start, committed, end, digest} of every row, in row order.
std::vector<SavedSegment> saved_segments(const SegmentTable& table);

}  // namespace korvel
