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

UniqueFd open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// The refusals, each naming the file and what is wrong with it.
Outcome refused_link(const fs::path& path) {
  return Outcome::io(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                     path.string() + " is a symbolic link");
}

Outcome refused_kind(const fs::path& path) {
  return Outcome::io(std::make_error_code(std::errc::invalid_argument),
                     path.string() + " is not a regular file");
}

// The refusal for what lstat(2) found at a name, or Ok for a regular file.
Outcome judge_entry(const fs::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return refused_link(path);
  if (!S_ISREG(st.st_mode)) return refused_kind(path);
  return {};
}

// Why open(2) failed with `err` at `path`: a refusal when the name holds what
// the program must not open, else the system's error.
Outcome open_failure(const fs::path& path, int err, Links links) {
  const Outcome system_error = Outcome::io(std::error_code(err, std::generic_category()));
  if (!(err == EISDIR || err == ENXIO || (err == ELOOP && links == Links::Refuse))) return system_error;
  struct stat st {};
  const int found = links == Links::Refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (found != 0) return system_error;
  Outcome judged = judge_entry(path, st);
  return judged.is_ok() ? system_error : judged;
}

// Opens without waiting on a FIFO, then refuses anything but a regular file.
Result<UniqueFd> open_regular(const fs::path& path, int flags, mode_t mode, Links links) {
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd = open_retrying(path, flags | O_NONBLOCK, mode);
  if (!fd.valid()) return open_failure(path, errno, links);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Outcome::io(last_error());
  if (!S_ISREG(st.st_mode)) return refused_kind(path);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Outcome::io(last_error());
  return fd;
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

// Hands the descriptor's bytes to `take` a piece at a time, up to the end.
Status read_pieces(int fd, const std::function<Status(std::string_view piece)>& take) {
  std::string buf(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::io(last_error());
    }
    if (n == 0) return {};
    if (Status s = take(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s) return s;
  }
}

// Reads the descriptor to its end; more than `max_bytes` is refused, naming the path.
Result<std::string> read_to_end(int fd, const fs::path& path, std::size_t max_bytes) {
  std::string out;
  Status read = read_pieces(fd, [&](std::string_view piece) -> Status {
    out.append(piece);
    if (out.size() <= max_bytes) return {};
    return Outcome::io(std::make_error_code(std::errc::file_too_large),
                       path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  });
  if (!read) return std::move(read).error();
  return out;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::close() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Result<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd = open_retrying(path, O_RDONLY);
  if (!fd.valid()) return Outcome::io(last_error());
  return read_to_end(fd.get(), path, std::numeric_limits<std::size_t>::max());
}

Status read_in_pieces(const fs::path& path, const std::function<Status(std::string_view piece)>& take) {
  UniqueFd fd = open_retrying(path, O_RDONLY);
  if (!fd.valid()) return Outcome::io(last_error());
  return read_pieces(fd.get(), take);
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes, Links links) {
  auto fd = open_regular(path, O_RDONLY, 0, links);
  if (!fd) return std::move(fd).error();
  return read_to_end(fd->get(), path, max_bytes);
}

bool is_refused_file(const Outcome& error) {
  if (error.kind() != OutcomeKind::Io) return false;
  const std::error_code& ec = error.io_error();
  return ec == std::errc::invalid_argument || ec == std::errc::file_too_large ||
         ec == std::errc::too_many_symbolic_link_levels;
}

Result<UniqueFd> open_own_file(const fs::path& path, int flags, mode_t mode) {
  return open_regular(path, flags, mode, Links::Refuse);
}

Status check_own_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (Outcome judged = judge_entry(path, st); !judged.is_ok()) return judged;
  return {};
}

Status rename_own_file(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return Outcome::io(last_error());
  if (Outcome judged = judge_entry(from, st); !judged.is_ok()) return judged;
  if (::rename(from.c_str(), to.c_str()) != 0) return Outcome::io(last_error());
  // A link slipped in at `from` between the check and the rename: take it away again.
  if (::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    (void)::unlink(to.c_str());
    return refused_link(from);
  }
  return {};
}

Status fsync_path(const fs::path& path) {
  UniqueFd fd = open_retrying(path, O_RDONLY);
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
  auto opened = open_own_file(to, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return std::move(opened).error();
  UniqueFd& fd = *opened;
  if (!write_all(fd.get(), *bytes)) return Outcome::io(last_error());
  if (fd.close() != 0) return Outcome::io(last_error());
  return {};
}

Status write_file_atomically(const fs::path& target, std::string_view bytes,
                             const fs::path& temp_path, Durability durability) {
  const bool flushed = durability == Durability::Flushed;
  auto opened = open_own_file(temp_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return std::move(opened).error();
  UniqueFd& fd = *opened;
  // Keeps the failing step's error, then removes the temporary file.
  auto fail = [&](Outcome error) {
    fd.close();
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return Status(std::move(error));
  };
  if (!write_all(fd.get(), bytes)) return fail(Outcome::io(last_error()));
  if (flushed && ::fsync(fd.get()) != 0) return fail(Outcome::io(last_error()));
  if (fd.close() != 0) return fail(Outcome::io(last_error()));
  if (Status moved = rename_own_file(temp_path, target); !moved) return fail(std::move(moved).error());
  if (!flushed) return {};
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The new contents are in place; a failed directory sync only weakens durability.
  (void)fsync_path(dir);
  return {};
}

}  // namespace korvel
