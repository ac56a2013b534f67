#include "engine/finalize.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/state.h"
#include "platform/file_ops.h"

namespace korvel {

namespace {

Outcome io_error(int err, std::string_view what, const std::filesystem::path& path) {
  const std::error_code ec(err, std::generic_category());
  return Outcome::io(ec, std::string(what) + " " + path.string() + ": " + ec.message());
}

// A refusal of the file layer names the file already; a system error gets
// the step and the path.
Outcome own_file_error(Outcome error, std::string_view what, const std::filesystem::path& path) {
  if (is_refused_file(error)) return error;
  return io_error(error.io_error().value(), what, path);
}

class SystemFinalizeFiles final : public FinalizeFiles {
 public:
  Result<std::unique_ptr<SyncableFile>> open_existing(const std::filesystem::path& p) override {
    auto opened = open_own_file(p, O_RDWR);
    if (!opened) return own_file_error(std::move(opened).error(), "cannot open", p);
    return std::unique_ptr<SyncableFile>(std::make_unique<FdFile>(opened->release(), p));
  }

  Status write_state(const ResumeState& state, const std::filesystem::path& p) override {
    return write_resume_state(state, p);
  }

  Status rename_replace(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    Status moved = rename_own_file(from, to);
    if (!moved) return own_file_error(std::move(moved).error(), "cannot move onto", to);
    return {};
  }

  Status remove_file(const std::filesystem::path& p) override {
    if (::unlink(p.c_str()) != 0) return io_error(errno, "cannot remove", p);
    return {};
  }
};

}  // namespace

FdFile::~FdFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status FdFile::sync() {
  if (::fsync(fd_) != 0) return io_error(errno, "cannot sync", path_);
  return {};
}

void FdFile::start_writeback() {
#ifdef __linux__
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

FinalizeFiles& system_finalize_files() {
  static SystemFinalizeFiles files;
  return files;
}

Status persist_state(ResumeState state, const std::filesystem::path& state_path,
                     std::vector<SavedSegment> segments, std::unique_ptr<SyncableFile> part,
                     FinalizeFiles& files) {
  Status flushed = part->sync();
  part.reset();
  if (!flushed) return flushed;
  state.segments = std::move(segments);
  return files.write_state(state, state_path);
}

Status finalize_download(FinalizeJob job, FinalizeFiles& files) {
  std::unique_ptr<SyncableFile> part;
  if (job.state) {
    auto opened = files.open_existing(job.part_path);
    if (!opened) return std::move(opened).error();
    part = std::move(opened).value();
  }
  if (Status moved = files.rename_replace(job.part_path, job.dest_path); !moved) {
    // The part file stays for a later resume: flush it, then record every
    // committed byte beside it. On success the state file is only removed, so
    // neither the flush nor the write would serve a record (a flush and two
    // syncs saved per file; a single stream is not flushed either).
    if (part && part->sync()) {
      job.state->segments = std::move(job.segments);
      (void)files.write_state(*job.state, job.state_path);
    }
    return moved;
  }
  part.reset();
  (void)files.remove_file(job.state_path);
  return {};
}

}  // namespace korvel
