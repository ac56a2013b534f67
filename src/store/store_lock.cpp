#include "store/store_lock.h"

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

namespace {

Outcome lock_error(const std::filesystem::path& path, const std::error_code& ec) {
  return Outcome::io(ec, fmt::format("{}: {}", path.string(), ec.message()));
}

// The lock file at `path`: no link is followed and nothing waits on a FIFO
// put at the name.
// On a read-only file system the lock file is opened for reading (flock needs
// no more), and where it is missing nothing is locked: no process can change
// the database there.
Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  Result<UniqueFd> opened = open_own_file(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!opened && opened.error().io_error() == std::errc::read_only_file_system) {
    opened = open_own_file(path, O_RDONLY | O_CLOEXEC);
    if (!opened && opened.error().io_error() == std::errc::no_such_file_or_directory) return UniqueFd();
  }
  if (!opened) {
    Outcome err = std::move(opened).error();
    if (err.message().starts_with(path.string())) return err;  // already names the file
    return lock_error(path, err.io_error());
  }
  return opened;
}

Status wait_for_lock(int fd, const std::filesystem::path& path, LockMode mode) {
  const int op = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return lock_error(path, std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace

std::filesystem::path store_lock_path(const std::filesystem::path& db_path) {
  std::filesystem::path p = db_path;
  p += ".lock";
  return p;
}

Result<StoreLock> StoreLock::acquire(const std::filesystem::path& db_path, LockMode mode) {
  const std::filesystem::path path = store_lock_path(db_path);
  auto opened = open_lock_file(path);
  if (!opened) return std::move(opened).error();
  if (!opened->valid()) return StoreLock();
  StoreLock lock(opened->release(), true);
  if (Status s = wait_for_lock(lock.fd_, path, mode); !s) return std::move(s).error();
  return lock;
}

Result<StoreLock> KeptLockFile::acquire_shared(const std::filesystem::path& db_path) {
  if (path_.empty()) path_ = store_lock_path(db_path);
  if (fd_.valid()) {
    if (Status s = wait_for_lock(fd_.get(), path_, LockMode::Shared); !s) return std::move(s).error();
    // Locked first, looked at after: the name held this file while the lock
    // was held, as after an open by name and a lock.
    struct stat named {};
    if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_) {
      return StoreLock(fd_.get(), false);
    }
    fd_.close();
  }
  auto opened = open_lock_file(path_);
  if (!opened) return std::move(opened).error();
  if (!opened->valid()) return StoreLock();
  struct stat open {};
  if (::fstat(opened->get(), &open) != 0) {
    return lock_error(path_, std::error_code(errno, std::generic_category()));
  }
  if (Status s = wait_for_lock(opened->get(), path_, LockMode::Shared); !s) return std::move(s).error();
  fd_ = std::move(*opened);
  dev_ = open.st_dev;
  ino_ = open.st_ino;
  return StoreLock(fd_.get(), false);
}

NamesLock NamesLock::hold(const std::filesystem::path& db_path, LockMode mode) {
  const std::filesystem::path path = store_lock_path(db_path);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NamesLock(-1);
  struct flock range {};
  range.l_type = mode == LockMode::Shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_SETLKW, &range)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd);
    return NamesLock(-1);
  }
  return NamesLock(fd);
}

NamesLock::NamesLock(NamesLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NamesLock::~NamesLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description drops its lock
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(other.owned_) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = other.owned_;
  }
  return *this;
}

void StoreLock::release() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (owned_) ::close(fd);
  else ::flock(fd, LOCK_UN);
}

}  // namespace korvel
