// Answers without worth: an answer that ends having brought little while its
// row wants more spends the transfer's budget, and where ranges stop paying
// (the budget spent, or whole answers too short for the rest) the rest of the
// file comes as one plain stream on this worker (retry_pacing.h decides when).
#include <string>
#include <utility>

#include "engine/worker.h"
#include "platform/clock.h"

namespace korvel::worker {

// An answer that is over while the row still wants bytes is Poor unless it
// was worth its request or ended where its Content-Range said it would: a
// server may answer a range with less than was asked, and such an answer is
// whole, however short. Whole answers too short for the rest of the file
// turn the transfer into one plain stream.
RequestEnd Worker::judged(RequestEnd end) {
  if (x_.worthwhile || !row_wants_bytes()) return end;
  const bool whole = end.kind != RequestEndKind::BodyFailed && x_.answer_last != kUnknownTotal &&
                     position_ == x_.answer_last + 1;
  if (whole) {
    const std::uint64_t missing = tr_.segments.total_size - committed_in(tr_.segments);
    if (tr_.pacing.ranges_stop_paying(x_.new_bytes, missing)) go_plain();
    return end;
  }
  const bool cut = end.kind == RequestEndKind::BodyFailed;
  return {RequestEndKind::Poor, x_.new_bytes, Outcome::failure(poor_answer_cause(cut, x_.new_bytes)), {}};
}

bool Worker::row_wants_bytes() {
  const Segment* row = find_held_row(tr_.segments, id_);
  return row != nullptr && row->end > position_;
}

// Counts an answer without worth against the transfer's budget. A spent
// budget turns a ranged transfer into one plain stream; the stream's own
// answer without worth, or of another version, then ends the transfer with
// the budget's text (the budget stays spent).
std::optional<WorkerOutcome> Worker::spend_budget(std::string_view cause, std::uint64_t new_bytes) {
  std::optional<std::string> spent =
      tr_.pacing.spend(held_rows(tr_.segments), cause, new_bytes, real_clock()->steady_now());
  if (!spent) return std::nullopt;
  if (!floor_cause_ && go_plain()) {
    floor_cause_ = std::move(*spent);
    return std::nullopt;
  }
  return WorkerOutcome::failed(Outcome::failure(floor_cause_.value_or(std::move(*spent))), true);
}

// Ranges stopped paying where a plain GET may not fail: the rest of the file
// comes as one plain stream on this worker, its GET without Range skipping
// to the first missing byte. Once per transfer; false when it falls back
// already, when this worker holds no row, or for a file of unknown size.
bool Worker::go_plain() {
  if (single_stream_) return false;
  const std::optional<std::uint64_t> missing =
      fall_back_to_plain_stream(tr_.segments, id_, real_clock()->steady_now());
  if (!missing) return false;
  tr_.downloaded = committed_in(tr_.segments);
  position_ = *missing;
  single_stream_ = true;
  whole_file_wanted_ = false;
  return true;
}

// The first row's stream goes on alone once no other URL may serve ranges:
// the rest of the file comes in it, past the bytes the transfer holds.
void Worker::lead_on_alone() {
  x_.leading = false;
  const std::uint64_t at = position_;
  if (go_plain()) x_.skip = position_ - at;
}

}  // namespace korvel::worker
