#include "store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

std::filesystem::path store_lock_path(const std::filesystem::path& db_path) {
  std::filesystem::path p = db_path;
  p += ".lock";
  return p;
}

Result<StoreLock> StoreLock::acquire(const std::filesystem::path& db_path, LockMode mode) {
  const std::filesystem::path path = store_lock_path(db_path);
  // No link is followed and nothing waits on a FIFO put at the name.
  Result<UniqueFd> opened = open_own_file(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!opened) {
    Outcome err = std::move(opened).error();
    if (err.message().starts_with(path.string())) return err;  // already names the file
    return lock_error(path, err.io_error());
  }
  StoreLock lock(opened->release());
  const int op = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(lock.fd_, op) != 0) {
    if (errno != EINTR) return lock_error(path, std::error_code(errno, std::generic_category()));
  }
  return lock;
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

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void StoreLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace korvel
