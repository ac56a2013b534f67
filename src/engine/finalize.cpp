#include "engine/finalize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/filename.h"
#include "engine/free_name.h"
#include "engine/state.h"
#include "platform/file_ops.h"

namespace korvel {

namespace {

// A refusal of the file layer names the file already; a system error gets
// the step and the path.
Outcome own_file_error(Outcome error, std::string_view what, const std::filesystem::path& path) {
  if (is_refused_file(error)) return error;
  return file_step_error(error.io_error().value(), what, path);
}

class SystemFinalizeFiles final : public FinalizeFiles {
 public:
  Status sync(int fd, const std::filesystem::path& p) override {
    if (::fsync(fd) != 0) return file_step_error(errno, "cannot sync", p);
    return {};
  }

  Status write_state(const ResumeState& state, const std::filesystem::path& p) override {
    return write_resume_state(state, p);
  }

  Status move(int fd, const std::filesystem::path& from, const std::filesystem::path& to,
              Placing placing) override {
    Status moved = move_open_file(fd, from, to, placing);
    if (!moved) return own_file_error(std::move(moved).error(), "cannot move onto", to);
    return {};
  }

  Status remove_file(const std::filesystem::path& p) override {
    if (::unlink(p.c_str()) != 0) return file_step_error(errno, "cannot remove", p);
    return {};
  }
};

// The part file at the destination, or with KeepExisting at the next free
// numbered name; the name written.
Result<std::filesystem::path> place_part_file(const FinalizeJob& job, FinalizeFiles& files) {
  std::filesystem::path to = job.dest_path;
  const std::filesystem::path& server_name = job.server_name.empty() ? job.dest_path : job.server_name;
  for (unsigned n = job.number + 1;; ++n) {
    Status moved = files.move(job.part_fd, job.part_path, to, job.placing);
    if (moved) return to;
    if (job.placing != Placing::KeepExisting || moved.error().io_error() != std::errc::file_exists ||
        n > kMaxFileNumber) {
      return std::move(moved).error();
    }
    to = numbered_destination(server_name, n);
  }
}

}  // namespace

FdFile::~FdFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status FdFile::sync() {
  if (::fsync(fd_) != 0) return file_step_error(errno, "cannot sync", path_);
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

Result<std::filesystem::path> place_download(const FinalizeJob& job, FinalizeFiles& files) {
  auto placed = place_part_file(job, files);
  if (placed) (void)files.remove_file(job.state_path);
  return placed;
}

// The part file stays for a later resume: flush it, then record every
// committed byte beside it. On success the state file is only removed, so
// neither the flush nor the write would serve a record (a flush and two syncs
// saved per file; a single stream is not flushed either). A name that no
// longer holds the file written gets no record of it.
void keep_for_resume(FinalizeJob job, const Outcome& failure, FinalizeFiles& files) {
  if (job.state && !is_refused_file(failure) && files.sync(job.part_fd, job.part_path)) {
    job.state->segments = std::move(job.segments);
    (void)files.write_state(*job.state, job.state_path);
  }
}

Result<std::filesystem::path> finalize_download(FinalizeJob job, FinalizeFiles& files) {
  auto placed = place_download(job, files);
  if (!placed) keep_for_resume(std::move(job), placed.error(), files);
  return placed;
}

Status check_destination(const std::filesystem::path& dest) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Outcome::io(std::make_error_code(std::errc::is_a_directory), dest.string() + " is a directory");
  }
  return {};
}

}  // namespace korvel
