// Set-up of a transfer after the probe: a fresh start, a resume from the saved
// state, or a restart from zero; the part file (locked, sized), the shared
// record, the first checkpoint, the command channel and the coordinator task.
//
// Starts:
//   fresh    resume flag clear, an empty state file (what a crash can leave
//            of a first record), a saved state korvel did not write for the
//            part file beside it (no seal of korvel's key, or a part file of
//            another length: put there with it, sealed under another home, or
//            an earlier version's whose part file is not the one it names),
//            or a saved state of another remote file (URL, size, validators):
//            one row [0, total) (none for 0 bytes), a new sealed state record,
//            the part file set to exactly the total. Each saved state not
//            continued is told in one line (OpenedTransfer).
//   resume   resume flag set and the saved state matches: the saved rows with
//            their cursors, the saved record (a given checksum replaces its
//            own; the destination is where the files are now). The part file
//            is read first: a row whose bytes no longer match the digest the
//            state holds for them goes back to its start, and one line says
//            how many bytes are fetched again (row_digest.h). An earlier
//            version's state, continued on its part file's identity, has its
//            rows' digests taken from the file.
//   restart  the saved state was of a single stream: fresh rows on the saved record.
// A single stream (no size or no ranges) has one row [0, 2^64-1), starts its
// part file at 0 bytes and records unknown_size, size 0 and no segments.
// A name the server chose (keep_existing) is first moved to a free one
// (engine/free_name.h), whose own leftovers alone are resumed; a fresh one is
// claimed by making its part and state files new (O_EXCL), moving on to the
// next number when another run made either first.
//
// Error conventions: Failure "invalid resume state: {}" for an unreadable
// state, a missing part file or saved segments that do not tile the file;
// Failure when the part file is locked by another transfer; Io for the part
// file's own errors. A symbolic link or anything but a regular file at the
// part file's or the state file's name is refused (the file layer's Io naming
// it) before either is created, read past or written. A failed set-up starts
// nothing; a first state file that cannot be written fails it (the write's
// Io naming the file) and takes away the part and state files it made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "engine/coordinator.h"
#include "engine/engine_client.h"
#include "engine/probe.h"
#include "engine/request.h"
#include "engine/progress.h"
#include "engine/shared_transfer.h"

namespace korvel {

struct OpenedTransfer {
  SharedTransferPtr shared;
  std::shared_ptr<CommandChannel> command_sender;
  std::shared_ptr<CoordinatorJoin> coordinator;
  // The line that says why a saved state was not continued, when one was not:
  // "{state file} {why}: starting afresh".
  std::optional<std::string> not_continued;
  std::vector<ResumeNote> notes;
};

// Runs on (and starts the coordinator on) `ex`; never suspends. The workers
// write the part file through `writes`, which must outlive the transfer.
Result<OpenedTransfer> open_segmented_transfer(Executor ex, const DownloadRequest& request,
                                               const ProbeResult& probe, EngineClientPtr client,
                                               const TransferLimits& limits = {},
                                               PartWrites& writes = system_part_writes());

}  // namespace korvel
