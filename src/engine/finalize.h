// The steps that put a transfer's data and state on disk:
// persist_state (the body of every checkpoint) and finalize_download (the last
// state write, the move of the part file into place and the removal of the
// state file). Both reach the file system only through FinalizeFiles, so tests
// can make each operation fail.
//
// The move puts exactly the part file the transfer wrote (held by its
// descriptor from set-up on) at the destination; when the part file's name
// no longer holds that file, nothing moves and the transfer fails naming it.
//
// Error conventions: Io Outcomes carrying the operating system's error and
// naming the file. finalize_download reports only the failure of the move;
// the flush and the state write after a failed move and the removal of the
// state file are best effort.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/outcome.h"
#include "engine/resume_state.h"
#include "platform/file_ops.h"

namespace korvel {

// An open file that can be flushed to disk; closed when destroyed.
class SyncableFile {
 public:
  virtual ~SyncableFile() = default;
  virtual Status sync() = 0;
  // Starts writing the file's dirty pages to disk without waiting for them;
  // a later sync() then has less to wait for. Best effort: nothing is reported.
  virtual void start_writeback() {}
};

// A POSIX descriptor owned by the object (for example a dup() of the part
// file's descriptor made for one checkpoint).
class FdFile final : public SyncableFile {
 public:
  FdFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;
  Status sync() override;
  void start_writeback() override;

 private:
  int fd_;
  std::filesystem::path path_;
};

// The file operations persist and finalize use.
class FinalizeFiles {
 public:
  virtual ~FinalizeFiles() = default;
  // Flushes the file open at `fd` (named `p`) to disk.
  virtual Status sync(int fd, const std::filesystem::path& p) = 0;
  virtual Status write_state(const ResumeState& state, const std::filesystem::path& p) = 0;
  // Moves the file open at `fd`, named `from`, to `to` (move_open_file).
  virtual Status move(int fd, const std::filesystem::path& from, const std::filesystem::path& to,
                      Placing placing) = 0;
  virtual Status remove_file(const std::filesystem::path& p) = 0;
};

// The real file system (write_state is write_resume_state).
FinalizeFiles& system_finalize_files();

// Flushes the part file through `part`, then writes `state` with `segments` to
// `state_path`. Nothing is written when the flush fails. `part` is closed on
// every path.
Status persist_state(ResumeState state, const std::filesystem::path& state_path,
                     std::vector<SavedSegment> segments, std::unique_ptr<SyncableFile> part,
                     FinalizeFiles& files = system_finalize_files());

struct FinalizeJob {
  std::filesystem::path part_path;
  std::filesystem::path dest_path;
  std::filesystem::path state_path;
  std::vector<SavedSegment> segments;  // the final snapshot
  std::optional<ResumeState> state;    // absent when the transfer keeps none
  int part_fd = -1;  // the part file, held open by the caller until the job ends
  // KeepExisting: the name came from the server, and a file there is kept:
  // the part file goes to the next free numbered name instead.
  Placing placing = Placing::Replace;
  // With KeepExisting: dest_path is the server's name numbered `number`
  // (0: the name itself, and `server_name` may stay empty); the numbers tried
  // after it continue from there.
  std::filesystem::path server_name;
  unsigned number = 0;
};

// Moves the part file (the one open at `part_fd`) to the destination and
// removes the state file; gives the path written: the destination, or with
// KeepExisting, when that is taken, the first of the numbered names after it
// ("name (n+1).ext", "name (n+2).ext", ...) that was free.
// When the move fails for a reason of the system, the part file is flushed and
// the final segments are written to the state file (best effort, only after a
// good flush) so that a later run resumes with nothing to fetch; when the
// name no longer holds the file written, nothing is recorded. The failure is
// returned.
Result<std::filesystem::path> finalize_download(FinalizeJob job,
                                                FinalizeFiles& files = system_finalize_files());

// finalize_download in its two steps. place_download moves the part file and
// removes the state file: a link and two unlinks, no flush, cheap enough for
// the executor thread. keep_for_resume is what follows a failed move (the
// flush and the state write), for the blocking pool.
Result<std::filesystem::path> place_download(const FinalizeJob& job,
                                             FinalizeFiles& files = system_finalize_files());
void keep_for_resume(FinalizeJob job, const Outcome& failure,
                     FinalizeFiles& files = system_finalize_files());

// Refuses a directory at the destination's name ("{dest} is a directory"),
// which no move could replace, before a transfer starts.
Status check_destination(const std::filesystem::path& dest);

}  // namespace korvel
