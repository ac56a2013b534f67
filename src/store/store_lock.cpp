#include "store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace korvel {

namespace {

Outcome lock_error(const std::filesystem::path& path, int err) {
  if (err == ELOOP) return Outcome::failure(path.string() + " is not a regular file");
  const std::error_code ec(err, std::generic_category());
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
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return lock_error(path, errno);
  StoreLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lock_error(path, errno);
  if (!S_ISREG(st.st_mode)) return lock_error(path, ELOOP);
  const int op = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return lock_error(path, errno);
  }
  return lock;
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
