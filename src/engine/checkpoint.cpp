#include "engine/checkpoint.h"

#include <algorithm>
#include <filesystem>

#include "engine/finalize.h"
#include "engine/request.h"
#include "engine/state.h"

namespace korvel {

namespace {

std::vector<SavedSegment> snapshot_rows(const SharedTransfer& t) {
  if (t.segments.stream.from_start()) return {};
  return saved_segments(t.segments);
}

bool claim_due(SharedTransfer& t, SteadyTime now) {
  if (now < t.last_checkpoint || now - t.last_checkpoint < t.limits.checkpoint_interval) {
    return false;
  }
  t.last_checkpoint = now;
  return true;
}

// Copies the rows and the resume state and hands their write to the pool.
bool post_checkpoint(const SharedTransferPtr& t) {
  auto dup = t->part_file.duplicate();
  if (!dup) {
    t->state_file->note_failed_write(t->segments.generation, t->state_path, dup.error());
    return false;
  }
  // The rows are copied before the flush that the job starts with, so the
  // state it writes claims only bytes written before that flush.
  auto job = [guard = t->state_file, generation = t->segments.generation,
              state = *t->resume_state, rows = snapshot_rows(*t),
              path = t->state_path, part = std::move(*dup)]() mutable {
    guard->write_unless_finalized(generation, path, [&] {
      return persist_state(std::move(state), path, std::move(rows), std::move(part));
    });
  };
  asio::post(BlockingPool::of(t->executor).pool(), std::move(job));
  return true;
}

// Which write of the state runs on the calling thread: set-up's first, or
// the last of a stopped transfer (on a pool thread), after which no
// checkpoint writes.
enum class OwnWrite { First, Last };

// Flushes the part file and writes the state with the current rows, on the
// calling thread. A first record that claims no committed byte needs no flush
// of the part file, and is itself not flushed unless it replaces a file: lost
// in a crash, it leaves what its absence would (a fresh start), and its two
// syncs were most of the disk time of a small file. The last is flushed.
Status write_state_here(SharedTransfer& t, OwnWrite which) {
  std::vector<SavedSegment> rows = snapshot_rows(t);
  const bool flushed = which == OwnWrite::Last || std::any_of(rows.begin(), rows.end(), [](const SavedSegment& r) {
                         return r.cursor > r.start;
                       });
  if (flushed) {
    if (Status synced = t.part_file.sync(); !synced) return synced;
  }
  t.resume_state->segments = std::move(rows);
  const std::filesystem::path& path = t.state_path;
  const Durability durability = flushed ? Durability::Flushed : Durability::FlushedWhenReplacing;
  Status written;
  auto write = [&] {
    written = write_resume_state(*t.resume_state, path, durability);
    return written;
  };
  if (which == OwnWrite::Last) return t.state_file->finalize(write);
  t.state_file->write_unless_finalized(t.segments.generation, path, write);
  return written;
}

}  // namespace

bool checkpoint_state(const SharedTransferPtr& t, SteadyTime now) {
  if (t->segments.stream.from_start() || !t->resume_state || !claim_due(*t, now)) return false;
  return post_checkpoint(t);
}

void checkpoint_state_now(const SharedTransferPtr& t, SteadyTime now) {
  if (t->segments.stream.from_start() || !t->resume_state) return;
  t->last_checkpoint = now;
  (void)post_checkpoint(t);
}

Status write_checkpoint_now(SharedTransfer& t) {
  if (!t.resume_state) return {};
  return write_state_here(t, OwnWrite::First);
}

Task<Status> write_last_checkpoint(SharedTransferPtr t) {
  if (t->segments.stream.from_start() || !t->resume_state) co_return Status{};
  // On the pool with the transfer borrowed: its connections have ended, and
  // the driver touches nothing until the write is done. The guard's lock is
  // waited for there, behind a checkpoint still writing, never here.
  auto last = [t] { return write_state_here(*t, OwnWrite::Last); };
  co_return co_await run_blocking(std::move(last));
}

void note_written(const SharedTransferPtr& t, std::uint64_t bytes) {
  t->unwritten_bytes += bytes;
  if (t->unwritten_bytes < kWriteBehindBytes) return;
  if (t->writeback_running->exchange(true)) return;
  t->unwritten_bytes = 0;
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
