// The body of an answer, one chunk at a time from libcurl's own buffer: the
// chunk is clipped to the answer, its bytes reserved in the worker's row and
// charged to the limiter (a debt pauses the handle), written into the part
// file at their offset and committed, and a checkpoint may start.
#include <utility>

#include "engine/checkpoint.h"
#include "engine/worker.h"
#include "platform/clock.h"
#include "platform/link_delay.h"

namespace korvel::worker {

// One body chunk, written straight from libcurl's buffer: clip it to the
// answer, reserve its bytes in the row and charge them to the limiter, write
// them, commit them and let a checkpoint start. The return value is libcurl's:
// n to go on, kPauseBody to have the chunk again after a wait for bandwidth,
// 0 to end the answer (x_.end says why).
std::size_t Worker::on_body(const char* data, std::size_t n) {
  const SteadyTime now = real_clock()->steady_now();
  x_.last_frame = now;
  if (n == 0 || x_.end) return 0;
  if (x_.leading && !tr_.uri_pool->ranges_served_besides(x_.uri)) lead_on_alone();
  if (x_.skip >= n) {
    // A plain stream reading again the bytes the transfer holds is moving,
    // not stalled.
    x_.skip -= n;
    note_commit(tr_, n, now);
    return n;
  }
  const Piece piece = clip_to_answer(data, n);
  if (piece.len == 0) return end_answer(RequestEnd::of(RequestEndKind::Cut));
  const Grant grant = reserve_and_charge(piece.len);
  if (grant.pause) return HttpTransfer::kPauseBody;
  if (grant.bytes == 0) return 0;
  x_.skip -= piece.skipped;
  if (!write_piece(piece.data, grant.bytes)) return 0;
  const CommitResult c = commit_and_checkpoint({piece.data, static_cast<std::size_t>(grant.bytes)}, now);
  return after_commit(c, grant.bytes, piece, n);
}

Worker::Piece Worker::clip_to_answer(const char* data, std::size_t n) const {
  Piece piece;
  piece.skipped = static_cast<std::size_t>(x_.skip);  // below n here
  piece.data = data + piece.skipped;
  // Bytes past the last one the answer announced are not taken.
  if (position_ > x_.answer_last) return piece;
  const std::size_t len = n - piece.skipped;
  const std::uint64_t room = x_.answer_last - position_;  // bytes left after this one
  piece.beyond_answer = static_cast<std::uint64_t>(len - 1) > room;
  piece.len = piece.beyond_answer ? static_cast<std::size_t>(room + 1) : len;
  return piece;
}

Worker::Grant Worker::reserve_and_charge(std::size_t len) {
  if (x_.granted != 0) {
    // The chunk is back after the wait: its bytes are reserved and paid for,
    // unless the row went meanwhile (the transfer started over for a new
    // version of the file): then they are not written.
    std::uint64_t k = std::exchange(x_.granted, 0);
    Segment* row = find_held_row(tr_.segments, id_);
    if (row == nullptr || row->committed != position_ || row->reserved < position_ + k) {
      end_answer(RequestEnd::of(RequestEndKind::RowLost));
      return {};
    }
    if (k > len) {
      // A shorter chunk than the one charged: give back the rest of the reservation.
      row->reserved = position_ + len;
      k = len;
    }
    return {k, false};
  }
  const std::optional<std::uint64_t> reserved = reserve_range(tr_.segments, id_, position_, len);
  if (!reserved) {
    end_answer(RequestEnd::of(RequestEndKind::RowLost));
    return {};
  }
  if (*reserved == 0) {
    end_answer(RequestEnd::of(RequestEndKind::Cut));
    return {};
  }
  if (auto ticket = tr_.limiter.consume_tokens(*reserved)) {
    if (tr_.limiter.limiter_wait_time(*ticket)) {
      // Pause the handle: libcurl hands this chunk again after resume().
      x_.granted = *reserved;
      x_.ticket = *ticket;
      x_.paused_for_limiter = true;
      http_.recheck();  // the watch starts the wait for bandwidth
      return {0, true};
    }
  }
  return {*reserved, false};
}

bool Worker::write_piece(const char* data, std::uint64_t k) {
  Status w = tr_.part_file.write_at(data, static_cast<std::size_t>(k), position_);
  if (w) return true;
  end_answer(RequestEnd::failed(RequestEndKind::WriteFailed, std::move(w.error())));
  return false;
}

CommitResult Worker::commit_and_checkpoint(std::string_view bytes, SteadyTime now) {
  const std::uint64_t k = bytes.size();
  const CommitResult c = commit_range(tr_.segments, id_, position_, bytes);
  tr_.downloaded += c.added;
  note_commit(tr_, c.added, now);
  position_ += k;
  if (c.added > 0) {
    if (x_.new_bytes == 0) {
      x_.first_new_byte = now;
      request_failures_ = 0;
    }
    if (x_.new_bytes < kFaultClearedBytes && x_.new_bytes + c.added >= kFaultClearedBytes) {
      tr_.uri_pool->note_worthwhile(x_.uri, x_.started);
    }
    x_.new_bytes += c.added;
    note_delivered(tr_, id_, c.added, now);
    note_link_round_trip(now);
    x_.worthwhile = x_.worthwhile || worth_its_request(x_.new_bytes, now - x_.first_new_byte);
    // Every commit of an answer worth its request keeps the budget full.
    if (x_.worthwhile) tr_.pacing.worthwhile(id_, now);
  }
  note_written(t_, k);
  checkpoint_state(t_, now);
  return c;
}

std::size_t Worker::after_commit(const CommitResult& c, std::uint64_t k, const Piece& piece,
                                 std::size_t n) {
  if (c.complete) {
    x_.end = RequestEnd::of(RequestEndKind::SegmentDone, c.committed);
    // When the server has nothing more to send for this request, let the
    // response end by itself so the connection stays reusable. An answer
    // that goes on past the row (a whole file streaming the first row) ends
    // now: its next bytes may be a while coming.
    const bool answer_done = k == piece.len && !single_stream_ && position_ == x_.range_end + 1 &&
                             x_.answer_last == x_.range_end;
    return answer_done ? n : 0;
  }
  if (k < piece.len || piece.beyond_answer) return end_answer(RequestEnd::of(RequestEndKind::Cut));
  return n;
}

// The link's round trip, as this connection's receiving end measures it, a
// few times a second at most.
void Worker::note_link_round_trip(SteadyTime now) {
  if (now - tr_.link_round_trip_at < kActivityWindow / 8) return;
  if (const auto rtt = receive_round_trip(http_.easy())) {
    tr_.link_round_trip = *rtt;
    tr_.link_round_trip_at = now;
  }
}

std::size_t Worker::end_answer(RequestEnd end) {
  x_.end = std::move(end);
  return 0;
}

void Worker::drop_grant() {
  if (x_.granted == 0) return;
  x_.granted = 0;
  if (Segment* row = find_held_row(tr_.segments, id_)) {
    if (row->reserved > position_ && row->committed == position_) row->reserved = position_;
  }
}

}  // namespace korvel::worker
