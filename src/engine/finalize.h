// The two blocking steps that put a transfer's data and state on disk:
// persist_state (the body of every checkpoint) and finalize_download (the last
// state write, the move of the part file into place and the removal of the
// state file). Both reach the file system only through FinalizeFiles, so tests
// can make each operation fail.
//
// Error conventions: Io Outcomes carrying the operating system's error.
// finalize_download reports only the failure to open the part file and the
// failure of the move; the flush and the state write after a failed move and
// the removal of the state file are best effort.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/outcome.h"
#include "engine/resume_state.h"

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
  // Opens an existing file for reading and writing.
  virtual Result<std::unique_ptr<SyncableFile>> open_existing(const std::filesystem::path& p) = 0;
  virtual Status write_state(const ResumeState& state, const std::filesystem::path& p) = 0;
  // Renames `from` to `to`, replacing a file of that name.
  virtual Status rename_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) = 0;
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
};

// With a state: opens the part file (failure returned, nothing moved). Then
// moves the part file over the destination and removes the state file. When
// the move fails, the part file is flushed and the final segments are written
// to the state file (best effort, only after a good flush) so that a later run
// resumes with nothing to fetch, and the failure is returned.
Status finalize_download(FinalizeJob job, FinalizeFiles& files = system_finalize_files());

}  // namespace korvel
