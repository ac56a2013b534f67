#include "platform/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns a POSIX file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Fd open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path) {
  Fd fd = open_retrying(path, O_RDONLY);
  if (!fd.valid()) return Outcome::io(last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::io(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status fsync_path(const fs::path& path) {
  Fd fd = open_retrying(path, O_RDONLY);
  if (!fd.valid()) return Outcome::io(last_error());
  if (::fsync(fd.get()) != 0) {
    // Some file systems refuse fsync on directories; nothing more can be done there.
    if (errno == EINVAL || errno == EROFS) return {};
    return Outcome::io(last_error());
  }
  return {};
}

Status copy_file_bytes(const fs::path& from, const fs::path& to) {
  auto bytes = read_whole_file(from);
  if (!bytes) return std::move(bytes).error();
  Fd fd = open_retrying(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd.valid()) return Outcome::io(last_error());
  if (!write_all(fd.get(), *bytes)) return Outcome::io(last_error());
  if (fd.close() != 0) return Outcome::io(last_error());
  return {};
}

Status write_file_atomically(const fs::path& target, std::string_view bytes,
                             const fs::path& temp_path, Durability durability) {
  const bool flushed = durability == Durability::Flushed;
  Fd fd = open_retrying(temp_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd.valid()) return Outcome::io(last_error());
  // Keeps the failing step's error, then removes the temporary file.
  auto fail = [&] {
    std::error_code ec = last_error();
    fd.close();
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return Status(Outcome::io(ec));
  };
  if (!write_all(fd.get(), bytes)) return fail();
  if (flushed && ::fsync(fd.get()) != 0) return fail();
  if (fd.close() != 0) return fail();
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail();
  if (!flushed) return {};
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The new contents are in place; a failed directory sync only weakens durability.
  (void)fsync_path(dir);
  return {};
}

}  // namespace korvel
