/*
 * Owns the descriptor of one locked file and does positional writes, resizing and flushing through
 * it. open_locked() is the way to get an open object; ownership then passes by move, and
 * destruction closes the descriptor. System errors are turned into Outcomes from errno, and most
 * operations add the action and the path to them through named().
 */
#include "engine/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/file_ops.h"

namespace korvel {

Outcome os_error(int err) {
  std::error_code ec(err, std::generic_category());
  return Outcome::io(ec, fmt::format("{} (os error {})", ec.message(), err));
}

namespace {

class SystemPartWrites final : public PartWrites {
 public:
  // pwrite may take fewer bytes than asked, so the loop advances data, count and offset together
  // until nothing is left. An interrupted call is simply repeated.
  Status write_at(int fd, const char* data, std::size_t n, std::uint64_t offset) override {
    while (n > 0) {
      const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
      if (w < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      // A write that makes no progress is reported as an I/O error, as repeating it could loop
      // forever.
      if (w == 0) return os_error(EIO);
      data += w;
      n -= static_cast<std::size_t>(w);
      offset += static_cast<std::uint64_t>(w);
    }
    return {};
  }
};

}  // namespace

// The error of an operation on the part file, naming it.
Outcome PartFile::named(const Outcome& error, std::string_view what) const {
  // Only Io errors gain the path, and they keep their error code; other kinds pass through
  // unchanged.
  if (error.kind() != OutcomeKind::Io) return error;
  return Outcome::io(error.io_error(), fmt::format("{} {}: {}", what, path_.string(), error.message()));
}

PartWrites& system_part_writes() {
  // Lives until the program ends, so it outlasts the files that use it by default.
  static SystemPartWrites writes;
  return writes;
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      writes_(other.writes_),
      created_(other.created_) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    writes_ = other.writes_;
    created_ = other.created_;
  }
  return *this;
}

Result<PartFile> PartFile::open_locked(const std::filesystem::path& path, Creation creation,
                                       PartWrites& writes) {
  auto opened = open_own_writable(path, creation);
  if (!opened) {
    // A refusal is passed on as it came; other open errors are reworded with the path and the
    // system message.
    if (is_refused_file(opened.error())) return std::move(opened).error();
    const int err = opened.error().io_error().value();
    const std::error_code ec(err, std::generic_category());
    return Outcome::io(ec, fmt::format("cannot open {}: {} (os error {})", path.string(), ec.message(), err));
  }
  const int fd = opened->fd.release();
  // The object owns the descriptor before the lock is tried, so the failure returns below close
  // it.
  PartFile file;
  file.fd_ = fd;
  file.path_ = path;
  file.writes_ = &writes;
  file.created_ = opened->created;
  // flock locks belong to the open file, not the process, so a second open in this same process
  // conflicts too. LOCK_NB reports that at once as EWOULDBLOCK.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because later calls may overwrite errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return Outcome::failure(
          fmt::format("part file {} is in use by another transfer", path.string()));
    }
    return os_error(err);
  }
  return file;
}

Result<std::uint64_t> PartFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return named(os_error(errno), "cannot read the size of");
  return static_cast<std::uint64_t>(st.st_size);
}

Status PartFile::set_length(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return named(os_error(errno), "cannot resize");
  return {};
}

Status PartFile::write_at(const char* data, std::size_t n, std::uint64_t offset) const {
  Status written = writes_->write_at(fd_, data, n, offset);
  if (!written) return named(written.error(), "cannot write");
  return written;
}

Status PartFile::sync() const {
  if (::fsync(fd_) != 0) return named(os_error(errno), "cannot sync");
  return {};
}

Result<std::unique_ptr<SyncableFile>> PartFile::duplicate() const {
  // The duplicate refers to the same open file, so the lock lasts until both descriptors are
  // closed. Close-on-exec keeps programs started later from inheriting it.
  const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return os_error(errno);
  return std::unique_ptr<SyncableFile>(std::make_unique<FdFile>(dup, path_));
}

}  // namespace korvel
