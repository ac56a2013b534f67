#include "engine/checkpoint.h"

#include <algorithm>

#include "engine/finalize.h"
#include "engine/request.h"
#include "engine/state.h"

namespace korvel {

namespace {

std::vector<SavedSegment> snapshot_rows(SharedTransfer& t) {
  if (t.single_stream) return {};
  std::lock_guard lock(t.segments_mutex);
  return saved_segments(t.segments);
}

std::optional<ResumeState> copy_state(SharedTransfer& t) {
  std::lock_guard lock(t.resume_mutex);
  return t.resume_state;
}

bool claim_due(SharedTransfer& t, SteadyTime now) {
  std::lock_guard lock(t.checkpoint_mutex);
  if (now < t.last_checkpoint || now - t.last_checkpoint < t.limits.checkpoint_interval) {
    return false;
  }
  t.last_checkpoint = now;
  return true;
}

}  // namespace

bool checkpoint_state(const SharedTransferPtr& t, SteadyTime now) {
  if (t->single_stream || !claim_due(*t, now)) return false;
  std::vector<SavedSegment> rows = snapshot_rows(*t);
  std::optional<ResumeState> state = copy_state(*t);
  if (!state) return false;
  auto dup = t->part_file.duplicate();
  if (!dup) return false;
  auto guard = t->state_file;
  {
    std::lock_guard lock(guard->count_mutex);
    ++guard->in_flight;
  }
  asio::post(BlockingPool::of(t->executor).pool(),
             [guard, state = std::move(*state), rows = std::move(rows),
              path = resume_state_path(t->dest), part = std::move(*dup)]() mutable {
               {
                 std::lock_guard write_lock(guard->mutex);
                 if (!guard->finalized) {
                   (void)persist_state(std::move(state), path, std::move(rows), std::move(part));
                 }
               }
               std::lock_guard lock(guard->count_mutex);
               if (--guard->in_flight == 0) guard->idle.notify_all();
             });
  return true;
}

void write_checkpoint_now(SharedTransfer& t) {
  std::vector<SavedSegment> rows = snapshot_rows(t);
  std::lock_guard resume_lock(t.resume_mutex);
  if (!t.resume_state) return;
  // A state that claims no byte needs no flush of the part file first.
  const bool claims_bytes =
      std::any_of(rows.begin(), rows.end(), [](const SavedSegment& r) { return r.cursor > r.start; });
  if (claims_bytes && !t.part_file.sync()) return;
  t.resume_state->segments = std::move(rows);
  std::lock_guard write_lock(t.state_file->mutex);
  (void)write_resume_state(*t.resume_state, resume_state_path(t.dest));
}

void note_written(const SharedTransferPtr& t, std::uint64_t bytes) {
  if (t->unwritten_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes < kWriteBehindBytes) return;
  if (t->writeback_running->exchange(true)) return;
  t->unwritten_bytes.store(0, std::memory_order_relaxed);
  auto dup = t->part_file.duplicate();
  if (!dup) {
    t->writeback_running->store(false);
    return;
  }
  asio::post(BlockingPool::of(t->executor).pool(),
             [running = t->writeback_running, file = std::move(*dup)]() mutable {
               file->start_writeback();
               file.reset();
               running->store(false);
             });
}

}  // namespace korvel
