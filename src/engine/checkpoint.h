// Checkpoints: keeping the resume-state file beside the destination current
// while a ranged transfer runs, at most once per checkpoint interval (2 s),
// never claiming a byte that is not on disk: the rows are snapshot first, the
// part file is flushed next, and only then is the state written (through a
// temporary file renamed over the old one).
//
// checkpoint_state is called after every commit from a worker's body callback,
// on the executor thread: it never waits. The due test is one clock
// comparison; a due checkpoint copies the rows and the resume state at once
// and hands the flush and the write, with those copies, to the blocking pool.
// Writes of one transfer are serialised by its StateFileGuard, and none
// happens once the transfer is finalized.
//
// Error conventions: a failed checkpoint leaves the state file as it was (or
// removes one of an older generation, see StateFileGuard) and the next one
// tries again; the transfer goes on. Its failure is kept in the transfer's
// StateFileGuard, which the download driver asks for a failure to report
// once; write_checkpoint_now also returns its own.
#pragma once

#include "engine/shared_transfer.h"

namespace korvel {

// Starts a checkpoint when one is due at `now`; returns whether it did.
// Single-stream transfers keep no checkpoints (they cannot resume).
bool checkpoint_state(const SharedTransferPtr& t, SteadyTime now);

// Starts a checkpoint now, whatever the interval says: the transfer started
// over for a new version of the file, and the new version's record is to
// replace the old one's before the new bytes have been on disk for long.
void checkpoint_state_now(const SharedTransferPtr& t, SteadyTime now);

// Flushes the part file and writes the state with the current rows, on the
// calling thread, without the interval test (set-up's first checkpoint). The
// flush is skipped when no row claims a committed byte; such a record is also
// written without syncing it, unless it replaces a state file. Unlike the
// checkpoints after it, returns the failure of the flush or of the write.
Status write_checkpoint_now(SharedTransfer& t);

// The last state of a transfer that was stopped (Ctrl-C, a cancel), once its
// connections have ended: the part file is flushed, then the state with the
// rows as they ended is written, after any checkpoint still being written and
// in place of any still waiting, and no checkpoint is written after it. The
// flush and the write run on the blocking pool, as a checkpoint's do; the
// caller touches nothing of the transfer until the await ends.
Task<Status> write_last_checkpoint(SharedTransferPtr t);

// Write-behind: every kWriteBehindBytes written to the part file, starts the
// disk write of its dirty pages on the blocking pool without waiting (one at a
// time). The flushes before state writes and before the final move stay as
// they are; they just find less to write.
inline constexpr std::uint64_t kWriteBehindBytes = 8 * 1024 * 1024;
void note_written(const SharedTransferPtr& t, std::uint64_t bytes);

}  // namespace korvel
