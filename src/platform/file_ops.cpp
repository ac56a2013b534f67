#include "platform/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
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

// Reads the descriptor to its end; more than `max_bytes` is refused, naming the path.
Result<std::string> read_to_end(int fd, const fs::path& path, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::io(last_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes)
      return Outcome::io(std::make_error_code(std::errc::file_too_large),
                         path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path) {
  Fd fd = open_retrying(path, O_RDONLY);
  if (!fd.valid()) return Outcome::io(last_error());
  return read_to_end(fd.get(), path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  Fd fd = open_retrying(path, O_RDONLY | O_NONBLOCK);
  if (!fd.valid()) return Outcome::io(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Outcome::io(last_error());
  if (!S_ISREG(st.st_mode))
    return Outcome::io(std::make_error_code(std::errc::invalid_argument),
                       path.string() + " is not a regular file");
  return read_to_end(fd.get(), path, max_bytes);
}

bool is_refused_file(const Outcome& error) {
  return error.kind() == OutcomeKind::Io &&
         (error.io_error() == std::errc::invalid_argument || error.io_error() == std::errc::file_too_large);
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
